// Planning and committing a parsed patch. plan() reads and checks every
// section and computes every new text without changing anything; commit()
// then makes the changes in section order and, should one fail, puts back
// everything it had already done, so a failed patch leaves every file as it
// was.
// The apply_patch tool calls them; tests hand in their own PatchFiles.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "paths/abs_path.hpp"
#include "tool/error.hpp"
#include "tools/line_diff.hpp"
#include "tools/patch_files.hpp"
#include "tools/patch_parse.hpp"

namespace vesk::support::json {
class Writer;
}

namespace vesk::tools::apply_patch {

enum class ChangeKind : std::uint8_t { Added = 0, Updated = 1, Deleted = 2 };

// "added", "updated", "deleted"
std::string_view kind_word(ChangeKind kind);

// One applied section, as reported to the model and the front ends.
struct FileChange {
  std::string path;  // display form; the old path of a move
  ChangeKind kind = ChangeKind::Added;
  std::optional<std::string> moved_to;  // display form, whenever the section has "*** Move to: "
  LineDiff diff;

  bool operator==(const FileChange&) const = default;
};

// {"path":…,"kind":…,"moved_to":… (left out when absent),"diff":{…}}
void write_json(vesk::support::json::Writer& w, const FileChange& change);

// The plan of one section.
struct Step {
  FileChange change;
  std::optional<paths::AbsPath> write_path;   // the file to create or replace, as resolved
  std::string contents;                       // its new text
  std::optional<paths::AbsPath> remove_path;  // the file a delete or a move takes away
  // Where those land once links are followed (the removed entry itself is
  // never followed), and what is there now.
  std::optional<paths::AbsPath> write_target;
  std::optional<paths::AbsPath> remove_target;
  std::optional<std::string> replaced_text;  // the text a write replaces, when the target exists
  std::optional<FileOwnership> keep;         // the owner and permissions it keeps
};

// The whole file at `path` as UTF-8 text: "file_not_found" "{}: no such file"
// when it is missing, else "read_failed" "{}: {}" (directories, non-regular
// files and invalid UTF-8 included).
std::expected<std::string, tool::ToolError> read(PatchFiles& files, const paths::AbsPath& path,
                                                 std::string_view display);

// Every section planned against the files as they are before the patch; the
// first failure is the result and nothing has been changed.
std::expected<std::vector<Step>, tool::ToolError> plan(PatchFiles& files, const paths::AbsPath& workspace_root,
                                                       std::span<const Section> sections);

// Makes the planned changes: first every new text is written and synced to a
// file beside its target, then in one pass, in order, each is renamed over
// its target (a move places its new path before the old one goes). On
// failure, "write_failed" "{}: {}" for the failing step, after every change
// already made has been undone. A kill during the pass of renames is the one
// way to leave a patch part applied, each file old or new in full.
std::expected<std::vector<FileChange>, tool::ToolError> commit(PatchFiles& files, std::vector<Step> steps);

}  // namespace vesk::tools::apply_patch
