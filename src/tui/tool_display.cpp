/*
 * Looks tool names up in a fixed table of display rows, falling back to one default row. From a
 * row's kind and body it derives how the transcript titles a call, which neighbouring calls share
 * a step and whether a compact step has anything to open.
 */
#include "tui/tool_display.hpp"

#include "tui/transcript.hpp"

namespace vesk::tui {
namespace {

constexpr ToolDisplay kOtherTool{};
// Searched in order for an exact name match; a name missing here gets kOtherTool.
constexpr ToolDisplay kToolDisplays[] = {
    {.name = "bash",
     .verb = "Ran",
     .noun = "commands",
     .kind = ToolKind::changing,
     .body = Body::shell,
     .running = "Running",
     .failed = "Failed"},
    {.name = "edit", .kind = ToolKind::changing, .body = Body::diff, .quiet = true, .open = OpenWhenOk::with_result},
    {.name = "write_file",
     .verb = "Wrote",
     .noun = "files",
     .kind = ToolKind::changing,
     .body = Body::diff,
     .quiet = true,
     .open = OpenWhenOk::with_result},
    {.name = "apply_patch",
     .verb = "Edited",
     .noun = "files",
     .kind = ToolKind::changing,
     .body = Body::patch,
     .quiet = true,
     .open = OpenWhenOk::with_result,
     .running = "Editing"},
    {.name = "grep",
     .verb = "Searched",
     .noun = "patterns",
     .kind = ToolKind::exploring,
     .body = Body::on_full,
     .quiet = true,
     .open = OpenWhenOk::yes},
    {.name = "list_dir",
     .verb = "Listed",
     .noun = "directories",
     .kind = ToolKind::exploring,
     .body = Body::on_full,
     .quiet = true,
     .open = OpenWhenOk::yes,
     .listed = true},
    {.name = "read_file",
     .verb = "Read",
     .noun = "files",
     .kind = ToolKind::exploring,
     .body = Body::on_full,
     .quiet = true,
     .open = OpenWhenOk::yes,
     .listed = true},
};

bool is_exploring(std::string_view name) { return display_of(name).kind == ToolKind::exploring; }
bool is_changing(std::string_view name) { return display_of(name).kind == ToolKind::changing; }

}  // namespace

const ToolDisplay& display_of(std::string_view name) {
  for (const auto& d : kToolDisplays) {
    if (d.name == name) return d;
  }
  return kOtherTool;
}

bool is_shell(std::string_view name) { return display_of(name).body == Body::shell; }

std::pair<std::string_view, std::string_view> verb(std::string_view name) {
  const ToolDisplay& d = display_of(name);
  // A tool without a verb is titled by its own name.
  return {d.verb.empty() ? name : d.verb, d.noun};
}

bool same_run(std::string_view a, std::string_view b) {
  // Exploring calls group whatever their names, changing calls never, and other tools only with
  // the same name. Example: grep then read_file share a step; two bash calls do not.
  if (is_exploring(a) && is_exploring(b)) return true;
  if (is_changing(a) || is_changing(b)) return false;
  return a == b;
}

bool has_compact_detail(const Cell::Tool& cell) {
  // Exploring calls show nothing more when compact. Otherwise a non-empty result opens the step,
  // and a changing call with no result has nothing to open, whatever its detail.
  if (is_exploring(cell.name)) return false;
  if (cell.result && !cell.result->empty()) return true;
  if (is_changing(cell.name)) return false;
  return !cell.detail.empty();
}

}  // namespace vesk::tui
