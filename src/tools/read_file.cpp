#include "tools/read_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "home-layout/home_layout.hpp"
#include "support/fd_io.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/kernel_files.hpp"
#include "support/utf8.hpp"
#include "tools/beneath.hpp"
#include "tools/file_io.hpp"
#include "tools/file_paths.hpp"

namespace vesk::tools::read_file {

namespace {

namespace json = vesk::support::json;

tool::ToolError read_failed(std::string_view display, int error) {
  return tool::ToolError::custom("read_failed", fmt::format("{}: {}", display, std::strerror(error)));
}

tool::ToolError open_refused(std::string_view display, const vesk::support::ReadOpenError& error) {
  using vesk::support::ReadRefusal;
  if (!error.refusal) {
    if (error.error == ENOENT) return tool::ToolError::custom("file_not_found", fmt::format("{}: no such file", display));
    return read_failed(display, error.error);
  }
  const std::string_view kind = *error.refusal == ReadRefusal::not_regular ? "read_failed" : "kernel_file";
  return tool::ToolError::custom(kind, fmt::format("{}: {}", display, error.message()));
}

}  // namespace

tool::ArgsSchema ReadFileArgs::schema() {
  return {.title = "ReadFileArgs",
          .properties = {
              tool::text_property("path", "Path to the file, absolute or relative to the workspace root."),
              tool::optional_uint_property("offset", "1-based line to start from. Defaults to the first line."),
              tool::optional_uint_property("limit", "Maximum number of lines to return."),
          }};
}

json::Read<void> read_json(const json::Node& node, ReadFileArgs& out) {
  return json::read_record(
      node, tool::args_shape("struct ReadFileArgs"),
      {json::required("path", out.path), json::optional("offset", out.offset), json::optional("limit", out.limit)});
}

std::vector<protocol::ContentBlock> ReadFileOutput::render() const {
  std::string out = text;
  if (truncated) out += fmt::format("\n\u2026 truncated; continue with offset {}", start_line + line_count);
  return tool::text_content(std::move(out));
}

void write_json(json::Writer& w, const ReadFileOutput& out) {
  w.begin_object();
  json::write_field(w, "path", out.path);
  json::write_field(w, "start_line", out.start_line);
  json::write_field(w, "line_count", out.line_count);
  json::write_field(w, "truncated", out.truncated);
  json::write_field(w, "text", out.text);
  w.end_object();
}

std::string ReadFile::description(const tool::ListToolsContext&) const {
  return "Read a UTF-8 text file. Paths may be absolute or relative to the workspace root, and may point outside "
         "it. Returns lines prefixed with their 1-based numbers. Use `offset` and `limit` to page through a long "
         "file.";
}

tool::ToolCapabilities ReadFile::capabilities() const {
  return {.timeout_ms = std::nullopt,
          .read_only = true,
          .approval = tool::ApprovalRequirement::ByPolicy,
          .kind = tool::ToolKind::Read};
}

ReadFileOutput page(std::string display, std::string_view text, std::uint64_t first, std::uint64_t wanted) {
  ReadFileOutput out;
  out.path = std::move(display);
  out.start_line = first;
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos = end + 1;
    }
    ++number;
    if (number < first) continue;
    if (out.line_count == wanted || out.text.size() >= kTextCap) {
      out.truncated = true;
      break;
    }
    fmt::format_to(std::back_inserter(out.text), "{:>6}\t{}\n", number, line);
    ++out.line_count;
  }
  if (out.line_count == 0 && !out.truncated) out.text = "(no lines in range)\n";
  return out;
}

tool::ToolResultOf<ReadFileOutput> ReadFile::run(ReadFileArgs args, tool::ToolCallContext ctx) const {
  auto resolved = files::resolve_in(ctx.workspace_root, args.path, false);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::string display = files::display(ctx.workspace_root, *resolved);

  // Judged on what is opened, not on the path's words: a link in the
  // workspace, /dev/fd/N or ".." lead to /proc as well as /proc itself does.
  // Nothing but a regular file is opened for reading: a pipe without a writer
  // or a terminal would block the call with no time limit to end it, and
  // opening a device can have effects of its own.
  auto opened = vesk::support::open_regular(AT_FDCWD, resolved->c_str(), true);
  if (!opened) return std::unexpected(open_refused(display, opened.error()));
  files::OwnedFd fd = std::move(*opened);

  // Judged on what was opened, so no link (symbolic or hard) leads around it.
  if (vesk::home_layout::find_own_secrets(vesk::home_layout::vesk_home_dir()).covers_open(fd.get())) {
    return std::unexpected(tool::ToolError::custom(
        "credential_store", fmt::format("{}: vesk's own credential store. Reading credentials is refused; ask the "
                                        "person for what you need instead.",
                                        display)));
  }

  auto read = vesk::support::read_up_to(fd.get(), kReadLimit);
  if (!read) return std::unexpected(read_failed(display, read.error()));
  const std::string& bytes = *read;
  if (bytes.find('\0') != std::string::npos) {
    return std::unexpected(
        tool::ToolError::custom("binary_file", fmt::format("{}: looks binary, not reading", display)));
  }
  const std::string text = vesk::support::utf8::decode_lossy(bytes);
  const std::uint64_t first = args.offset && *args.offset != 0 ? *args.offset : 1;
  const std::uint64_t wanted = args.limit && *args.limit < kLineLimit ? *args.limit : kLineLimit;
  return page(display, text, first, wanted);
}

}  // namespace vesk::tools::read_file
