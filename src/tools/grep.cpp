/*
 * The grep tool's argument schema, JSON reading and writing, rendering, and call. run checks the
 * arguments in order: an empty pattern, the path resolved without confinement, its existence, and
 * a refusal of process and kernel files. It then compiles the expression and hands the walk to
 * search with a cancellation callback. The hits come back as "path:line:text" strings with a
 * truncation flag, which render turns into text.
 */
#include "tools/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/kernel_files.hpp"
#include "tools/file_paths.hpp"
#include "tools/grep_search.hpp"

namespace vesk::tools::grep {

namespace json = vesk::support::json;

// Only pattern is required; read_json below mirrors this, with required and optional fields.
tool::ArgsSchema GrepArgs::schema() {
  return {.title = "GrepArgs",
          .properties = {
              tool::text_property("pattern",
                                  "An RE2-syntax regular expression to look for. Plain text is a valid regex, so a "
                                  "literal search needs no escaping unless it contains regex metacharacters."),
              tool::optional_text_property("path", "Directory or file to search. Defaults to the workspace root."),
              tool::optional_text_property("glob", "Restrict the search to paths matching this glob, e.g. `*.cpp`."),
          }};
}

json::Read<void> read_json(const json::Node& node, GrepArgs& out) {
  return json::read_record(node, tool::args_shape("struct GrepArgs"),
                           {json::required("pattern", out.pattern), json::optional("path", out.path),
                            json::optional("glob", out.glob)});
}

std::vector<protocol::ContentBlock> GrepOutput::render() const {
  // An empty result echoes the pattern so the model sees what found nothing.
  if (hits.empty()) return tool::text_content(fmt::format("no matches for `{}`", pattern));
  std::string text = fmt::format("{}", fmt::join(hits, "\n"));
  // The note names kHitLimit, the count at which search stopped.
  if (truncated) text += fmt::format("\n\u2026 stopped at {} matches, narrow the search", kHitLimit);
  return tool::text_content(std::move(text));
}

void write_json(json::Writer& w, const GrepOutput& out) {
  w.begin_object();
  json::write_field(w, "pattern", out.pattern);
  json::write_field(w, "hits", out.hits);
  json::write_field(w, "truncated", out.truncated);
  w.end_object();
}

std::string Grep::description(const tool::ListToolsContext& ctx) const {
  std::string text =
      "Search files with a regular expression, skipping gitignored, binary, and very large files. Returns "
      "`file:line:text` hits.";
  // The hint appears only when read_file is among the tools offered.
  if (ctx.has("read_file")) text += " Follow a hit with `read_file` to see its surrounding lines.";
  return text;
}

tool::ToolCapabilities Grep::capabilities() const {
  // ByPolicy here matches call_approval, which gives every call the same verdict whatever its
  // arguments.
  return {.timeout_ms = std::nullopt,
          .read_only = true,
          .approval = tool::ApprovalRequirement::ByPolicy,
          .kind = tool::ToolKind::Search};
}

tool::ToolResultOf<GrepOutput> Grep::run(GrepArgs args, tool::ToolCallContext ctx) const {
  // An empty expression matches every line, so it is refused before compiling.
  if (args.pattern.empty()) return std::unexpected(tool::ToolError::custom("empty_pattern", "pattern must not be empty"));
  paths::AbsPath search_path = ctx.workspace_root;
  if (args.path) {
    // Without confinement a search may leave the workspace; display then shows such paths
    // absolute.
    auto resolved = files::resolve_in(ctx.workspace_root, *args.path, false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    search_path = std::move(*resolved);
  }
  struct stat st {};
  // stat follows links, so a dangling link or a missing path ends here as path_not_found.
  if (::stat(search_path.c_str(), &st) != 0) {
    return std::unexpected(tool::ToolError::custom(
        "path_not_found", fmt::format("{}: no such path", files::display(ctx.workspace_root, search_path))));
  }
  // Judged on what it is, not on the path's words: /proc reached through a
  // link, /dev/fd or ".." is refused as /proc itself is. Below it the walk
  // passes such places over, and each file is judged again as it is opened.
  if (auto looked = vesk::support::look_at(AT_FDCWD, search_path.c_str(), true); !looked && looked.error().refusal) {
    return std::unexpected(tool::ToolError::custom(
        "kernel_file",
        fmt::format("{}: {}", files::display(ctx.workspace_root, search_path), looked.error().message())));
  }
  auto matcher = Matcher::compile(args.pattern);
  // The error text is RE2's own message for the pattern.
  if (!matcher) {
    return std::unexpected(tool::ToolError::custom(
        "invalid_pattern", fmt::format("`{}` is not a valid regular expression: {}", args.pattern, matcher.error())));
  }
  // The callback is polled during the walk; once it returns true, search ends with a cancelled
  // error instead of partial hits.
  auto found = search(ctx.workspace_root, search_path, *matcher, args.glob, [&ctx] { return ctx.cancelled(); });
  if (!found) return std::unexpected(std::move(found.error()));
  return GrepOutput{.pattern = std::move(args.pattern), .hits = std::move(found->hits), .truncated = found->truncated};
}

}  // namespace vesk::tools::grep
