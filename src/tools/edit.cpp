/*
 * The edit tool: replaces an exact piece of a workspace file and reports the line diff. run checks
 * the arguments first, then resolves the path inside the workspace. It reads the file through
 * open_beneath and finds non-overlapping occurrences. It then builds the new text and writes it
 * with replace_file, which works beneath the root. The order of the checks fixes which error a
 * call with several faults reports. Approval is the write approval of the path alone.
 */
#include "tools/edit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/fd_io.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"
#include "tools/beneath.hpp"
#include "tools/file_io.hpp"
#include "tools/file_paths.hpp"
#include "tools/replace_file.hpp"

namespace vesk::tools::edit {

namespace {

namespace json = vesk::support::json;

// Errors read "kind: display: why", with display being the path as shown to the user.
tool::ToolError failure(std::string_view kind, std::string_view display, std::string_view why) {
  return tool::ToolError::custom(kind, fmt::format("{}: {}", display, why));
}

// Non-overlapping occurrences, scanning from the start.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view piece) {
  std::vector<std::size_t> out;
  // The search resumes after the end of each match, so matches never overlap: "aaa" with "aa"
  // gives only position 0. run rejects an empty piece before calling this, because with an empty
  // piece the position would never advance.
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) {
    out.push_back(at);
  }
  return out;
}

}  // namespace

tool::ArgsSchema EditArgs::schema() {
  return {
      .title = "EditArgs",
      .properties = {
          tool::text_property("path", "Path to the file to edit, absolute or relative to the workspace root."),
          tool::text_property("old_string", "Exact text to find. Must match exactly once unless `replace_all` is set."),
          tool::text_property("new_string", "Text to replace it with."),
          tool::bool_property("replace_all",
                              "Replace every occurrence of `old_string` instead of requiring exactly one.", false),
      }};
}

json::Read<void> read_json(const json::Node& node, EditArgs& out) {
  // Reads either an object or an array. The shape name feeds errors such as "expected struct
  // EditArgs with 4 elements". replace_all may be omitted and then stays false.
  return json::read_record(
      node, tool::args_shape("struct EditArgs"),
      {json::required("path", out.path), json::required("old_string", out.old_string),
       json::required("new_string", out.new_string), json::defaulted("replace_all", out.replace_all)});
}

std::vector<protocol::ContentBlock> EditOutput::render() const {
  // The plural "s" is dropped only for exactly one replacement.
  return tool::text_content(fmt::format("edited {} (+{} -{}, {} replacement{})", path, diff.added, diff.removed,
                                        replacements, replacements == 1 ? "" : "s"));
}

void write_json(json::Writer& w, const EditOutput& out) {
  w.begin_object();
  json::write_field(w, "path", out.path);
  json::write_field(w, "replacements", out.replacements);
  w.key("diff");
  write_json(w, out.diff);
  w.end_object();
}

std::string Edit::description(const tool::ListToolsContext&) const {
  return "Replace an exact text match inside an existing file. `old_string` must match exactly once in the file "
         "unless `replace_all` is set, and must differ from `new_string`. Use `write_file` instead for a new file "
         "or a full rewrite.";
}

tool::ToolCapabilities Edit::capabilities() const {
  return {.timeout_ms = std::nullopt,
          .read_only = false,
          .approval = tool::ApprovalRequirement::ByPolicy,
          .kind = tool::ToolKind::Edit};
}

tool::ApprovalRequirement Edit::call_approval(const paths::AbsPath& workspace_root, const EditArgs& args) const {
  return files::write_approval(workspace_root, args.path);
}

tool::ToolResultOf<EditOutput> Edit::run(EditArgs args, tool::ToolCallContext ctx) const {
  // This test comes before the empty check, so an empty old_string equal to an empty new_string
  // reports no_op_edit.
  if (args.old_string == args.new_string) {
    return std::unexpected(tool::ToolError::custom("no_op_edit", "old_string and new_string are identical"));
  }
  if (args.old_string.empty()) {
    return std::unexpected(tool::ToolError::custom("bad_edit", "old_string must not be empty"));
  }
  const paths::AbsPath& root = ctx.workspace_root;
  auto resolved = files::resolve_in(root, args.path, true);
  // Resolution errors pass through unchanged; "../f.txt", for example, is denied as outside the
  // workspace.
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::string display = files::display(root, *resolved);

  // O_NONBLOCK keeps the open from blocking on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling terminal. Both kinds of file are then rejected by the fstat checks.
  auto reader = files::open_beneath(root, *resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!reader) {
    // Only a plain ENOENT becomes file_not_found. Escapes, protected refusals and other errnos go
    // through beneath_failure as read_failed or denials.
    if (!reader.error().escapes() && reader.error().error == ENOENT) {
      return std::unexpected(failure("file_not_found", display, "no such file"));
    }
    return std::unexpected(files::beneath_failure(reader.error(), args.path, root, "read_failed", display));
  }
  struct stat st {};
  if (::fstat(reader->get(), &st) != 0) return std::unexpected(failure("read_failed", display, std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(failure("read_failed", display, std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(failure("read_failed", display, "not a regular file"));
  auto old_text = vesk::support::read_to_end(reader->get());
  if (!old_text) return std::unexpected(failure("read_failed", display, std::strerror(old_text.error())));
  // The read descriptor is closed before the write, which goes through a separate beneath walk.
  reader->reset();
  // Invalid UTF-8 is rejected before any matching, so such a file is never rewritten.
  if (!vesk::support::utf8::is_valid(*old_text)) {
    return std::unexpected(failure("read_failed", display, "the file is not valid UTF-8"));
  }

  const std::vector<std::size_t> found = occurrences(*old_text, args.old_string);
  if (found.empty()) return std::unexpected(failure("no_match", display, "old_string not found"));
  if (found.size() > 1 && !args.replace_all) {
    return std::unexpected(tool::ToolError::custom(
        "ambiguous_match",
        fmt::format("{}: old_string matches {} times; pass replace_all or narrow the match", display, found.size())));
  }

  std::string new_text;
  // Reserves the old size plus one new_string per match. This is an upper bound, since each match
  // also removes old_string.
  new_text.reserve(old_text->size() + found.size() * args.new_string.size());
  std::size_t copied = 0;
  // Copies the gap before each match, then the replacement, then skips past the match. For
  // "x\nx\nx\n" with "x" to "y", the matches are {0, 2, 4}, each gap is "\n", and the result is
  // "y\ny\ny\n".
  for (std::size_t at : found) {
    new_text.append(*old_text, copied, at - copied);
    new_text += args.new_string;
    copied = at + args.old_string.size();
  }
  new_text.append(*old_text, copied);

  // The write walks from the root again, so an escape or a protected directory found at write time
  // is reported as a denial, or as write_failed for other errors.
  if (auto replaced = files::replace_file(root, *resolved, new_text); !replaced) {
    return std::unexpected(files::beneath_failure(replaced.error(), args.path, root, "write_failed", display));
  }

  EditOutput out;
  out.path = display;
  out.replacements = found.size();
  // The diff is computed from the two texts held in memory, not by reading the file back.
  out.diff = line_diff(*old_text, new_text);
  return out;
}

}  // namespace vesk::tools::edit
