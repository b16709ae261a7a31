/*
 * Builds the memory summary for the system prompt, fitted to a byte budget, and the extension that
 * offers the two memory tools and returns that summary as a turn context fragment. install lists
 * the store once and passes the finished summary into the extension. Later writes to the directory
 * therefore reach the model only through the tools, never through the fragment.
 */
#include "memory/extension.hpp"

#include <fmt/format.h>

#include "memory/tools.hpp"
#include "support/utf8.hpp"

namespace vesk::memory {

namespace {

// The dash is a multi-byte UTF-8 character, so trailer sizes here are byte counts that exceed the
// character count.
std::string trailer(std::size_t more) {
  return fmt::format("(truncated — {} more entries; use memory_read)", more);
}

}  // namespace

std::optional<std::string> summary(const std::filesystem::path& dir, const std::vector<Entry>& entries,
                                   std::size_t budget) {
  if (budget == 0) return std::nullopt;
  const std::string header = fmt::format(
      "You have persistent memory at {}. It holds durable facts about the person you work with, the project, and "
      "your own role that should survive this session — not scratch notes. Use memory_read to list or read entries "
      "and memory_write to save or update one; keep entries short. This list was taken when the session started and "
      "does not change while it runs.",
      dir.string());
  // With no entries there are no lines, so the loop below returns this opening alone once it fits.
  const std::string opening = entries.empty() ? fmt::format("{}\n\nNo memories saved yet.", header)
                                              : fmt::format("{}\n\nSaved memories:", header);
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    lines.push_back(entry.first_line.empty() ? fmt::format("- {}", entry.name)
                                             : fmt::format("- {}: {}", entry.name, entry.first_line));
  }
  const std::size_t n = lines.size();
  // Sizes of the opening with the first k lines, for k = 0..n.
  std::vector<std::size_t> with_lines(n + 1, opening.size());
  for (std::size_t k = 0; k < n; ++k) with_lines[k + 1] = with_lines[k] + 1 + lines[k].size();
  // Tries every line first, then one fewer each time, and returns the first size within budget. A
  // trailer is added whenever lines were dropped. For example, with n = 5 and k = 2 the output is
  // the opening, two lines and "\n" + trailer(3).
  for (std::size_t k = n + 1; k-- > 0;) {
    const std::size_t size = with_lines[k] + (k < n ? 1 + trailer(n - k).size() : 0);
    if (size > budget) continue;
    std::string out = opening;
    for (std::size_t i = 0; i < k; ++i) out += "\n" + lines[i];
    if (k < n) out += "\n" + trailer(n - k);
    return out;
  }
  // Not even the opening fits: keep what fits of it and end with the trailer.
  const std::string tail = "\n" + trailer(n);
  // When even the opening does not fit, room can reach 0. The tail is then cut to whatever budget
  // remains, so the output never exceeds the budget and both cuts end on UTF-8 character
  // boundaries.
  const std::size_t room = budget > tail.size() ? budget - tail.size() : 0;
  std::string out(support::utf8::cut_at_boundary(opening, room));
  out += support::utf8::cut_at_boundary(tail, budget - out.size());
  return out;
}

// Each call builds fresh tool objects, and all of them share the one store.
std::vector<std::shared_ptr<tool::ToolDyn>> MemoryExtension::tools(const plugin_api::ExtensionContext&) {
  return {tool::into_dyn(MemoryRead(store_)), tool::into_dyn(MemoryWrite(store_))};
}

std::vector<plugin_api::ContextFragment> MemoryExtension::contribute_turn_context(const plugin_api::ExtensionContext&) {
  // A summary is missing only when the budget was 0, and then no fragment is contributed.
  if (!summary_) return {};
  return {plugin_api::ContextFragment{"memory", *summary_, kMemoryFragmentOrder}};
}

void install(plugin_api::ExtensionRegistryBuilder& builder, std::filesystem::path dir,
             const config_types::MemoryConfig& config) {
  auto store = std::make_shared<const Store>(std::move(dir), config.entry_max_bytes);
  // A listing error is treated as having no entries, so the summary then says that no memories are
  // saved yet.
  auto entries = store->list();
  auto extension = std::make_shared<MemoryExtension>(
      summary(store->dir(), entries ? *entries : std::vector<Entry>{}, config.summary_max_bytes), store);
  builder.add_tool_contributor(extension);
  builder.add_context_contributor(std::move(extension));
}

}  // namespace vesk::memory
