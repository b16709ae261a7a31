/*
 * Implements the list_dir tool: its argument schema and parsing, the text and JSON forms of its
 * output, and the run path. run resolves the path against the workspace, refuses kernel file
 * systems and anything that is not a directory, collects one level of entries through the
 * directory walker and sorts them by bytes. collect stops the walk at kEntryLimit names and fails
 * only on an error about the walked directory itself.
 */
#include "tools/list_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/kernel_files.hpp"
#include "support/utf8.hpp"
#include "tools/file_paths.hpp"
#include "walk/dir_walk.hpp"

namespace vesk::tools::list_dir {

namespace json = vesk::support::json;

// path is the only property, and it is optional.
tool::ArgsSchema ListDirArgs::schema() {
  return {.title = "ListDirArgs",
          .properties = {
              tool::optional_text_property("path", "Directory to list. Defaults to the workspace root."),
          }};
}

json::Read<void> read_json(const json::Node& node, ListDirArgs& out) {
  // The tests show that this accepts an object or a positional array, and that an unknown key such
  // as depth is not rejected.
  return json::read_record(node, tool::args_shape("struct ListDirArgs"), {json::optional("path", out.path)});
}

std::vector<protocol::ContentBlock> ListDirOutput::render() const {
  std::string text = fmt::format("{}:\n", path);
  for (const auto& entry : entries) {
    text += entry;
    text += '\n';
  }
  // The heading always comes first; the empty note stands in for the list when no entries remain
  // after filtering.
  if (entries.empty()) text += "(empty)\n";
  // The note names the limit rather than a count, since the walk stops at the first entry past the
  // limit and never learns how many there are.
  if (truncated) text += fmt::format("\u2026 more than {} entries, list truncated\n", kEntryLimit);
  return tool::text_content(std::move(text));
}

// The keys are written in the order path, entries, truncated, which the tests' JSON dumps rely on.
void write_json(json::Writer& w, const ListDirOutput& out) {
  w.begin_object();
  json::write_field(w, "path", out.path);
  json::write_field(w, "entries", out.entries);
  json::write_field(w, "truncated", out.truncated);
  w.end_object();
}

std::string ListDir::description(const tool::ListToolsContext&) const {
  return "List the immediate entries of a directory, one per line, with a trailing `/` on directories. Gitignored "
         "and hidden entries are omitted.";
}

tool::ToolCapabilities ListDir::capabilities() const {
  return {.timeout_ms = std::nullopt,
          .read_only = true,
          .approval = tool::ApprovalRequirement::ByPolicy,
          .kind = tool::ToolKind::Read};
}

std::expected<Collected, std::string> collect(const paths::AbsPath& directory) {
  Collected out;
  std::optional<std::string> failure;
  // Kept for comparison with error paths, to tell a failure of the directory itself from one
  // inside it.
  const std::string root = vesk::walk::walk_root_path(directory.str());
  vesk::walk::WalkOptions options;
  // Depth 1 reaches the entries directly inside; the depth-0 item is the directory itself and is
  // skipped below.
  options.max_depth = 1;
  vesk::walk::walk({directory.str()}, options, [&](vesk::walk::WalkItem& item) {
    using vesk::walk::WalkStep;
    // An empty list would claim the directory holds nothing.
    if (!item && item.error().path == root) {
      failure = std::move(item.error().message);
      return WalkStep::stop;
    }
    // Errors about entries inside the directory are passed over, so an unreadable child still
    // leaves the listing standing.
    if (!item || item->depth == 0) return WalkStep::go_on;
    // Checked before the push, so names never exceed 500. With exactly 500 listable entries no
    // 501st item arrives, and truncated stays false.
    if (out.names.size() == kEntryLimit) {
      out.truncated = true;
      return WalkStep::stop;
    }
    // Bytes that are not UTF-8 become replacement characters, as the tests show.
    std::string name = vesk::support::utf8::decode_lossy(item->name());
    // Only entries whose kind is dir get the slash; the tests show that symbolic links, even to a
    // directory, are not marked.
    if (item->kind == vesk::walk::EntryKind::dir) name += '/';
    out.names.push_back(std::move(name));
    return WalkStep::go_on;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

tool::ToolResultOf<ListDirOutput> ListDir::run(ListDirArgs args, tool::ToolCallContext ctx) const {
  paths::AbsPath directory = ctx.workspace_root;
  if (args.path) {
    auto resolved = files::resolve_in(ctx.workspace_root, *args.path, false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    directory = std::move(*resolved);
  }
  // Worked out before any checks, so every error message names the path in its display form.
  std::string shown = files::display(ctx.workspace_root, directory);
  // Judged on what it is, not on the path's words: /proc reached through a
  // link, /dev/fd or ".." is refused as /proc itself is. The walk judges
  // again each directory it opens.
  auto looked = vesk::support::look_at(AT_FDCWD, directory.c_str(), true);
  // Only the kernel-file refusal gets its own error. Any other failure of look_at, including a
  // missing path, is reported as not a directory.
  if (!looked && looked.error().refusal == vesk::support::ReadRefusal::kernel_file) {
    return std::unexpected(
        tool::ToolError::custom("kernel_file", fmt::format("{}: {}", shown, looked.error().message())));
  }
  struct stat st {};
  if (!looked || ::fstat(looked->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(tool::ToolError::custom("not_a_directory", fmt::format("{}: not a directory", shown)));
  }
  // Gives up the handle before the walk, which opens the directory again by its path.
  looked->reset();
  auto collected = collect(directory);
  if (!collected) {
    return std::unexpected(tool::ToolError::custom("read_failed", fmt::format("{}: {}", shown, collected.error())));
  }
  // Byte order, since std::string compares as unsigned char: uppercase comes before '_', which
  // comes before lowercase, and multibyte UTF-8 names sort last.
  std::sort(collected->names.begin(), collected->names.end());
  return ListDirOutput{
      .path = std::move(shown), .entries = std::move(collected->names), .truncated = collected->truncated};
}

}  // namespace vesk::tools::list_dir
