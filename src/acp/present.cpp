/*
 * Works out how a tool call is shown in an editor, from its name and JSON arguments alone. kind_of
 * drops any prefix up to the last "__" and then up to the last "." from the name and looks the
 * rest up, case-sensitively, in a fixed table. describe takes the first non-blank string among a
 * fixed list of argument keys as a one-line headline after the name, and resolves the "path" and
 * "file_path" strings against the session's working directory. headline_of collapses white space
 * and counts code points, not bytes.
 */
#include "acp/present.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/utf8.hpp"

namespace vesk::acp {

namespace {

// The limit includes the ellipsis: text of up to 120 characters is kept whole, while longer text
// becomes 119 characters plus "…", which is 120 in all.
constexpr std::size_t kMaxHeadlineChars = 120;

// The member's text, trimmed, when it is a string with something in it.
std::optional<std::string_view> usable_text(const nlohmann::ordered_json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  // The view points into the string held by args, so it stays valid only while the arguments
  // object lives.
  std::string_view trimmed = support::utf8::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Runs of white space become one space; long text is cut to 119 characters and "…".
std::string headline_of(std::string_view text) {
  std::string out;
  bool in_space = false;
  std::size_t chars = 0;
  // This records the byte length at the moment the 119th character was appended, so a multi-byte
  // character is never split; for 130 "é" (two bytes each) it is 238.
  std::size_t cut = std::string::npos;  // byte length after 119 characters
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = support::utf8::decode_at(text, pos);
    if (!decoded) {  // not reached for JSON strings, which are UTF-8
      ++pos;
      continue;
    }
    pos += decoded->length;
    if (support::utf8::is_white_space(decoded->code_point)) {
      in_space = true;
      continue;
    }
    // Leading white space emits nothing, because out is still empty. Trailing white space only
    // sets in_space, so it is dropped. For example, "ls   -la\n  src" becomes "ls -la src".
    if (in_space && !out.empty()) {
      out.push_back(' ');
      // The joining space counts as a character, so it can be the 119th one, where the cut falls.
      if (++chars == kMaxHeadlineChars - 1) cut = out.size();
    }
    in_space = false;
    support::utf8::append(out, decoded->code_point);
    if (++chars == kMaxHeadlineChars - 1) cut = out.size();
  }
  // When chars is over 120 it has passed 119, so cut was set. Text of exactly 120 characters is
  // left alone.
  if (chars > kMaxHeadlineChars) {
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

std::string_view base_name(std::string_view name) {
  // For example, "mcp__files__read_file" gives "read_file" and "server.search" gives "search".
  if (auto at = name.rfind("__"); at != std::string_view::npos) name = name.substr(at + 2);
  if (auto at = name.rfind('.'); at != std::string_view::npos) name = name.substr(at + 1);
  return name;
}

PresentedKind kind_of(std::string_view name) {
  struct Row {
    PresentedKind kind;
    std::array<std::string_view, 6> names;
  };
  // Rows shorter than six names are padded with empty views, which the loop skips. Matching is
  // exact, so "Read" falls through to other.
  static constexpr std::array<Row, 8> kRows = {{
      {PresentedKind::read, {"cat", "read", "view", "read_file"}},
      {PresentedKind::edit, {"edit", "write", "write_file", "multi_edit", "apply_patch", "create_file"}},
      {PresentedKind::delete_, {"rm", "delete", "remove", "delete_file"}},
      {PresentedKind::move, {"move", "rename", "move_file"}},
      {PresentedKind::search, {"grep", "glob", "find", "search", "list_dir", "codebase_search"}},
      {PresentedKind::execute, {"run", "bash", "shell", "execute", "terminal", "run_command"}},
      {PresentedKind::fetch, {"fetch", "web_fetch", "web_search"}},
      {PresentedKind::think, {"plan", "todo", "think", "update_plan"}},
  }};
  const std::string_view base = base_name(name);
  if (base.empty()) return PresentedKind::other;
  for (const auto& row : kRows) {
    for (std::string_view candidate : row.names) {
      if (!candidate.empty() && candidate == base) return row.kind;
    }
  }
  return PresentedKind::other;
}

}  // namespace

std::string_view kind_word(PresentedKind kind) {
  static constexpr std::array<std::string_view, 9> kWords = {"read",   "edit",    "delete", "move", "search",
                                                             "execute", "fetch", "think",  "other"};
  // This indexes by the enum's underlying value, so these words must stay in the enum's
  // declaration order.
  return kWords[static_cast<std::size_t>(kind)];
}

Presented describe(const protocol::ToolCall& call, std::string_view cwd) {
  Presented out;
  out.kind = kind_of(call.name);
  // The bare name stays as the title when the arguments are not an object or no key has usable
  // text.
  out.title = call.name;
  const nlohmann::ordered_json& args = *call.arguments;
  if (!args.is_object()) return out;

  for (const char* key : {"command", "path", "file_path", "pattern", "query", "url"}) {
    if (auto text = usable_text(args, key)) {
      out.title = call.name + ": " + headline_of(*text);
      break;
    }
  }
  // Both keys may add an entry, so there are at most two paths. An absolute path is kept as it is.
  // A relative one is joined to cwd with a single '/', so "notes.md" under "/w" becomes
  // "/w/notes.md". An empty cwd leaves the path relative.
  for (const char* key : {"path", "file_path"}) {
    auto text = usable_text(args, key);
    if (!text) continue;
    if (text->starts_with('/')) {
      out.paths.emplace_back(*text);
    } else {
      std::string joined(cwd);
      if (!joined.empty() && !joined.ends_with('/')) joined.push_back('/');
      joined += *text;
      out.paths.push_back(std::move(joined));
    }
  }
  return out;
}

}  // namespace vesk::acp
