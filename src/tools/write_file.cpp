/*
 * Implements write_file, which replaces a file's whole contents inside the workspace or writes the
 * one allowed file outside it. run resolves the path beneath the workspace root. If that fails, it
 * falls back to the WriteAllowance slot, whose file is written with read_below and write_below
 * rooted at the allowed base. Inside the workspace it first probes the target with O_PATH to
 * refuse non-regular files and links that escape or enter protected directories. It keeps the old
 * text for a diff and then replaces the file. The output gives the display path, byte count,
 * whether the file is new, and a line diff when the old text was valid UTF-8.
 */
#include "tools/write_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/fd_io.hpp"
#include "support/file_below.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"
#include "tools/beneath.hpp"
#include "tools/file_io.hpp"
#include "tools/file_paths.hpp"
#include "tools/replace_file.hpp"

namespace vesk::tools::write_file {

namespace {

namespace json = vesk::support::json;

tool::ToolError write_failed(std::string_view display, std::string_view why) {
  return tool::ToolError::custom("write_failed", fmt::format("{}: {}", display, why));
}

// The text the file holds now, when it is a regular file readable as UTF-8.
std::optional<std::string> previous_text(const paths::AbsPath& root, const paths::AbsPath& path) {
  // O_NONBLOCK stops a FIFO from blocking the open and O_NOCTTY stops a terminal from becoming the
  // controlling one. The fstat check below then drops anything that is not a regular file.
  auto fd = files::open_beneath(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = vesk::support::read_to_end(fd->get());
  // A file that cannot be read or is not valid UTF-8 gives no previous text. run then reports no
  // diff, while created still stays false.
  if (!text || !vesk::support::utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

// The allowed file outside the workspace that `path` names, lexically resolved.
std::optional<AllowedFile> allowed_target(const WriteAllowance* allowance, const paths::AbsPath& root,
                                          std::string_view path) {
  if (allowance == nullptr) return std::nullopt;
  auto allowed = allowance->current();
  if (!allowed) return std::nullopt;
  auto lexical = files::resolve_in(root, path, false);
  // The match is exact after lexical normalisation. Any other path outside the workspace, even a
  // sibling of the allowed file, gets nothing.
  if (!lexical || std::filesystem::path(lexical->str()) != allowed->file.lexically_normal()) return std::nullopt;
  return allowed;
}

// The allowed file is written atomically and privately, and never through a
// link below its base: someone who can plant links there must not steer the
// write elsewhere.
tool::ToolResultOf<WriteFileOutput> write_allowed(const AllowedFile& allowed, const WriteFileArgs& args) {
  const std::filesystem::path relative = allowed.file.lexically_normal().lexically_relative(allowed.base);
  const std::string display = allowed.file.lexically_normal().native();
  // An empty relative path (the file is the base itself) or one starting with ".." would not lie
  // below the base.
  if (relative.empty() || *relative.begin() == "..") return std::unexpected(write_failed(display, "not below its base"));
  // The old contents are read before the write so that created and the diff describe what was
  // replaced. A failed read counts as a new file.
  auto previous = vesk::support::read_below(allowed.base, relative);
  if (auto written = vesk::support::write_below(allowed.base, relative, args.content); !written) {
    return std::unexpected(write_failed(display, std::strerror(written.error().code.value())));
  }
  WriteFileOutput out;
  out.path = display;
  out.bytes = args.content.size();
  out.created = !previous;
  // The diff needs valid UTF-8 old text; otherwise diff stays empty even though created is false.
  if (previous && vesk::support::utf8::is_valid(*previous)) out.diff = line_diff(*previous, args.content);
  return out;
}

}  // namespace

tool::ArgsSchema WriteFileArgs::schema() {
  return {.title = "WriteFileArgs",
          .properties = {
              tool::text_property("path", "Path to write, absolute or relative to the workspace root."),
              tool::text_property("content", "Full new contents of the file."),
          }};
}

json::Read<void> read_json(const json::Node& node, WriteFileArgs& out) {
  return json::read_record(node, tool::args_shape("struct WriteFileArgs"),
                           {json::required("path", out.path), json::required("content", out.content)});
}

std::vector<protocol::ContentBlock> WriteFileOutput::render() const {
  std::string change;
  // A diff with no added or removed lines, such as an identical rewrite, adds nothing to the
  // message. Added 3 and removed 1 gives "updated a.txt (120 bytes, +3 -1)".
  if (diff && (diff->added != 0 || diff->removed != 0)) change = fmt::format(", +{} -{}", diff->added, diff->removed);
  return tool::text_content(fmt::format("{} {} ({} bytes{})", created ? "created" : "updated", path, bytes, change));
}

void write_json(json::Writer& w, const WriteFileOutput& out) {
  w.begin_object();
  json::write_field(w, "path", out.path);
  json::write_field(w, "bytes", out.bytes);
  json::write_field(w, "created", out.created);
  w.key("diff");
  // diff is null when the file was new or its old text could not be read as UTF-8.
  if (out.diff) {
    write_json(w, *out.diff);
  } else {
    w.null();
  }
  w.end_object();
}

std::string WriteFile::description(const tool::ListToolsContext&) const {
  return "Write a file inside the workspace, replacing any existing contents and creating parent directories. "
         "Supply the complete file, not a fragment.";
}

tool::ToolCapabilities WriteFile::capabilities() const {
  return {.timeout_ms = std::nullopt,
          .read_only = false,
          .approval = tool::ApprovalRequirement::ByPolicy,
          .kind = tool::ToolKind::Edit};
}

tool::ApprovalRequirement WriteFile::call_approval(const paths::AbsPath& workspace_root,
                                                   const WriteFileArgs& args) const {
  // Approval is judged from the path alone; the content plays no part.
  return files::write_approval(workspace_root, args.path);
}

tool::ToolResultOf<WriteFileOutput> WriteFile::run(WriteFileArgs args, tool::ToolCallContext ctx) const {
  const paths::AbsPath& root = ctx.workspace_root;
  auto resolved = files::resolve_in(root, args.path, true);
  // When the path does not resolve inside the workspace, the only way on is an exact match with
  // the allowed file. Otherwise the resolution error is returned as it stands.
  if (!resolved) {
    if (auto allowed = allowed_target(allowance_.get(), root, args.path)) return write_allowed(*allowed, args);
    return std::unexpected(std::move(resolved.error()));
  }
  const std::string display = files::display(root, *resolved);

  // The status of what a write would reach, links followed beneath the root;
  // a link that leads out of the workspace, or into a protected directory,
  // ends the call here.
  bool created = true;
  // previous stays empty for new files and for files that are unreadable or not UTF-8.
  std::optional<std::string> previous;
  if (auto status = files::open_beneath(root, *resolved, O_PATH); status) {
    struct stat st {};
    // Only a successful fstat marks the file as existing; a failed one leaves created true.
    if (::fstat(status->get(), &st) == 0) {
      created = false;
      // A pipe or a device would block the write or do something else than
      // store a file: only regular files and directories (refused below) go on.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(write_failed(display, "not a regular file"));
      if (S_ISREG(st.st_mode)) previous = previous_text(root, *resolved);
    }
  } else if (status.error().escapes() || status.error().enters_protected()) {
    // Other probe failures, such as a target that does not exist yet, fall through so the file can
    // be created.
    return std::unexpected(files::beneath_failure(status.error(), args.path, root, "write_failed", display));
  }

  // The replacement's failures go through the same beneath_failure mapping as the probe, so
  // escapes found at write time are reported in the same form.
  if (auto replaced = files::replace_file(root, *resolved, args.content); !replaced) {
    return std::unexpected(files::beneath_failure(replaced.error(), args.path, root, "write_failed", display));
  }

  WriteFileOutput out;
  out.path = display;
  out.bytes = args.content.size();
  out.created = created;
  // A diff appears only when old text was captured, which never happens for a created file.
  if (previous) out.diff = line_diff(*previous, args.content);
  return out;
}

}  // namespace vesk::tools::write_file
