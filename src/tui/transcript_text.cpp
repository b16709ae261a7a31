// The texts the transcript shows about tool calls: headlines, value
// summaries, one-line folding and relative paths.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "tui/tool_display.hpp"
#include "tui/transcript.hpp"
#include "tui/transcript_internal.hpp"

namespace vesk::tui {

namespace utf8 = support::utf8;
using Json = nlohmann::ordered_json;

namespace {

// Character limits applied through one_line: for a headline taken from a single path, command or
// search text; for the key=value fallback and for non-object arguments; and for each string value
// inside a summary.
constexpr std::size_t kPathMax = 120;
constexpr std::size_t kObjectMax = 160;
constexpr std::size_t kValueMax = 60;

// Empty components from leading, doubled or trailing slashes are dropped, so "//docs///guide/x"
// gives docs, guide, x and "" gives none. Looping while start <= size lets the text after the last
// slash be taken.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The paths named by a patch's file headers, in order.
std::vector<std::string_view> patch_paths(std::string_view patch) {
  constexpr std::string_view kAdd = "*** Add File: ";
  constexpr std::string_view kUpdate = "*** Update File: ";
  constexpr std::string_view kDelete = "*** Delete File: ";
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // A CR before the newline is stripped so CRLF patches match. The path is the rest of the line
  // untrimmed, and the views point into patch, so patch must outlive them.
  while (start < patch.size()) {
    auto end = patch.find('\n', start);
    if (end == std::string_view::npos) end = patch.size();
    auto line = patch.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (auto prefix : {kAdd, kUpdate, kDelete}) {
      if (line.starts_with(prefix)) {
        out.push_back(line.substr(prefix.size()));
        break;
      }
    }
    start = end + 1;
  }
  return out;
}

// The returned pointer refers into object and is null when the key is missing, not a string, or
// only white space.
const std::string* non_blank_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return is_blank(text) ? nullptr : &text;
}

}  // namespace

// Empty text is blank; any ill-formed byte makes the text not blank.
bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto decoded = utf8::decode_at(text, pos);
    if (!decoded || !utf8::is_white_space(decoded->code_point)) return false;
    pos += decoded->length;
  }
  return true;
}

// Indent -1 gives single-line output, and ensure_ascii false keeps non-ASCII text as UTF-8 rather
// than escaping it.
std::string compact_json(const Json& value) {
  // Replace rather than throw: arguments are whatever the model sent.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Example: "docs/api/index.md" with cwd docs, guide shares one component, so one ".." is followed
// by api and index.md. A leading slash is lost in splitting, so absolute and relative paths are
// compared alike.
std::string relative_to_cwd(std::string_view path, const std::vector<std::string>& cwd) {
  if (cwd.empty()) return std::string(path);
  auto parts = split_components(path);
  std::size_t common = 0;
  while (common < parts.size() && common < cwd.size() && parts[common] == cwd[common]) ++common;
  std::vector<std::string_view> out(cwd.size() - common, "..");
  out.insert(out.end(), parts.begin() + static_cast<std::ptrdiff_t>(common), parts.end());
  if (out.empty()) return ".";
  return fmt::format("{}", fmt::join(out, "/"));
}

// gap is only set once something has been kept, so leading white space is dropped and a trailing
// run is never emitted. chars counts the kept characters plus the inserted spaces. Truncation
// walks the folded text again: "éééééé" with max 5 keeps four "é" (8 bytes) and appends the
// ellipsis.
std::string one_line(std::string_view text, std::size_t max) {
  // Fold white space runs; an ill-formed byte counts as one character and is kept.
  std::string folded;
  std::size_t chars = 0;
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto decoded = utf8::decode_at(text, pos);
    std::size_t length = decoded ? decoded->length : 1;
    if (decoded && utf8::is_white_space(decoded->code_point)) {
      gap = !folded.empty();
    } else {
      if (gap) {
        folded.push_back(' ');
        ++chars;
        gap = false;
      }
      folded.append(text.substr(pos, length));
      ++chars;
    }
    pos += length;
  }
  if (chars <= max) return folded;
  // max 0 yields an empty string, with no ellipsis either.
  if (max == 0) return {};
  // Keep the first max - 1 characters.
  std::size_t keep = 0;
  for (std::size_t n = 0; n + 1 < max; ++n) {
    auto decoded = utf8::decode_at(folded, keep);
    keep += decoded ? decoded->length : 1;
  }
  return folded.substr(0, keep) + "…";
}

std::string summarize_value(const Json& value) {
  if (value.is_string()) return one_line(value.get_ref<const std::string&>(), kValueMax);
  if (value.is_array()) return fmt::format("[{} items]", value.size());
  // The doubled braces are fmt's escape for literal braces around the count.
  if (value.is_object()) return fmt::format("{{{} fields}}", value.size());
  return compact_json(value);
}

// The first rule that applies wins; a patch with no file headers falls through to the later keys.
// The fallback lists pairs in the arguments' own order.
std::string headline(const Json& arguments, const std::vector<std::string>& cwd) {
  if (arguments.is_object()) {
    if (auto patch = arguments.find("patch"); patch != arguments.end() && patch->is_string()) {
      auto paths = patch_paths(patch->get_ref<const std::string&>());
      if (paths.size() == 1) return one_line(relative_to_cwd(paths.front(), cwd), kPathMax);
      if (paths.size() > 1) return fmt::format("{} files", paths.size());
    }
    if (auto command = non_blank_string(arguments, "command")) return one_line(*command, kPathMax);
    for (auto key : {"path", "file_path"}) {
      if (auto path = non_blank_string(arguments, key)) return one_line(relative_to_cwd(*path, cwd), kPathMax);
    }
    for (auto key : {"pattern", "query", "url"}) {
      if (auto text = non_blank_string(arguments, key)) return one_line(*text, kPathMax);
    }
    std::vector<std::string> pieces;
    for (const auto& [key, value] : arguments.items()) {
      pieces.push_back(fmt::format("{}={}", key, summarize_value(value)));
    }
    return one_line(fmt::format("{}", fmt::join(pieces, " ")), kObjectMax);
  }
  // Null gives nothing; scalars and arrays are summarized, then capped at kObjectMax.
  if (arguments.is_null()) return {};
  return one_line(summarize_value(arguments), kObjectMax);
}

// Shell calls show only the command verbatim, or nothing if it is absent or not a string. Other
// tools show strings unquoted and other values as compact JSON.
std::string tool_detail(std::string_view name, const Json& arguments) {
  if (is_shell(name)) {
    if (!arguments.is_object()) return {};
    auto command = arguments.find("command");
    return command != arguments.end() && command->is_string() ? command->get<std::string>() : std::string();
  }
  if (arguments.is_null()) return {};
  if (arguments.is_string()) return arguments.get<std::string>();
  if (!arguments.is_object()) return compact_json(arguments);
  std::vector<std::string> pieces;
  for (const auto& [key, value] : arguments.items()) {
    pieces.push_back(fmt::format("{}={}", key, value.is_string() ? value.get<std::string>() : compact_json(value)));
  }
  return fmt::format("{}", fmt::join(pieces, " "));
}

// Only the ends of the whole joined text are trimmed; inner blank lines and spaces stay. Text that
// trims to nothing gives nullopt rather than an empty string.
std::optional<std::string> full_text(const std::vector<protocol::ContentBlock>& content) {
  std::string joined;
  bool first = true;
  for (const auto& block : content) {
    auto text = block.get_if<protocol::ContentBlock::Text>();
    if (!text) continue;
    if (!first) joined.push_back('\n');
    joined += text->text;
    first = false;
  }
  auto trimmed = trim_blank(joined);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view trim_blank(std::string_view text) {
  // Ill-formed bytes are not white space: trim only across whole characters.
  std::size_t start = 0;
  while (start < text.size()) {
    auto decoded = utf8::decode_at(text, start);
    if (!decoded || !utf8::is_white_space(decoded->code_point)) break;
    start += decoded->length;
  }
  // content_end records the end of the last character that is not white space, so trailing white
  // space is excluded. The result is a view into text and must not outlive it.
  std::size_t end = start;
  std::size_t content_end = start;
  while (end < text.size()) {
    auto decoded = utf8::decode_at(text, end);
    std::size_t length = decoded ? decoded->length : 1;
    end += length;
    if (!decoded || !utf8::is_white_space(decoded->code_point)) content_end = end;
  }
  return text.substr(start, content_end - start);
}

}  // namespace vesk::tui
