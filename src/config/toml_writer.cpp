#include "config/toml_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::config::toml {

namespace {

// Characters TOML cannot hold raw in any string, plus tab and line feed, which
// only some forms take; C1 controls could stand raw but are escaped so that
// nothing invisible reaches the file.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

struct Scan {
  bool controls = false;  // other than tab and line feed
  bool line_feed = false;
  bool double_quote = false;
  bool single_quote = false;
  bool backslash = false;
};

Scan scan(std::string_view text) {
  Scan s;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = support::utf8::decode_at(text, i);
    const char32_t cp = decoded ? decoded->code_point : 0xFFFD;
    i += decoded ? decoded->length : 1;
    if (cp == '\n') {
      s.line_feed = true;
    } else if (cp != '\t' && is_control(cp)) {
      s.controls = true;
    } else if (cp == '"') {
      s.double_quote = true;
    } else if (cp == '\'') {
      s.single_quote = true;
    } else if (cp == '\\') {
      s.backslash = true;
    }
  }
  return s;
}

// A basic string with every character that needs it escaped; line feeds stay
// raw in the multi-line form.
std::string escaped(std::string_view text, bool multiline) {
  std::string out = multiline ? "\"\"\"\n" : "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = support::utf8::decode_at(text, i);
    const char32_t cp = decoded->code_point;
    const std::string_view raw = text.substr(i, decoded->length);
    i += decoded->length;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += '\t'; break;
      case '\n': out += multiline ? "\n" : "\\n"; break;
      default:
        if (is_control(cp)) {
          out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
        } else {
          out += raw;
        }
    }
  }
  out += multiline ? "\"\"\"" : "\"";
  return out;
}

std::string quoted(std::string_view text, bool allow_multiline) {
  const Scan s = scan(text);
  if (!s.controls) {
    if (!s.double_quote && !s.backslash && !s.line_feed) return fmt::format("\"{}\"", text);
    if (!s.single_quote && !s.line_feed) return fmt::format("'{}'", text);
    if (allow_multiline) {
      // The line break after the opening quotes is dropped by every reader, so
      // a text that itself begins with one keeps it.
      if (!s.backslash && text.find("\"\"\"") == std::string_view::npos) {
        return fmt::format("\"\"\"\n{}\"\"\"", text);
      }
      if (text.find("'''") == std::string_view::npos) return fmt::format("'''\n{}'''", text);
    }
  }
  return escaped(text, allow_multiline && s.line_feed);
}

std::string valid_text(std::string_view text) {
  return support::utf8::is_valid(text) ? std::string(text) : support::utf8::decode_lossy(text);
}

bool is_bare(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
  });
}

std::string header_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& key : path) {
    if (!out.empty()) out += '.';
    out += format_key(key);
  }
  return out;
}

bool starts_with_path(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

std::string format_key(std::string_view key) {
  if (is_bare(key)) return std::string(key);
  return quoted(valid_text(key), /*allow_multiline=*/false);
}

std::string format_string(std::string_view text) { return quoted(valid_text(text), /*allow_multiline=*/true); }

Writer::Section& Writer::Section::text(std::string_view key, std::string_view value) {
  lines_.push_back(fmt::format("{} = {}", format_key(key), format_string(value)));
  return *this;
}

Writer::Section& Writer::Section::boolean(std::string_view key, bool value) {
  lines_.push_back(fmt::format("{} = {}", format_key(key), value));
  return *this;
}

Writer::Section& Writer::Section::integer(std::string_view key, std::uint64_t value) {
  lines_.push_back(fmt::format("{} = {}", format_key(key), value));
  return *this;
}

Writer::Section& Writer::Section::texts(std::string_view key, std::span<const std::string> values) {
  std::string line = format_key(key) + " = [";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) line += ", ";
    line += quoted(valid_text(values[i]), /*allow_multiline=*/false);
  }
  line += ']';
  lines_.push_back(std::move(line));
  return *this;
}

Writer::Section& Writer::table(std::vector<std::string> path) {
  Section& section = sections_.emplace_back();
  section.path_ = std::move(path);
  return section;
}

Writer::Section& Writer::array_table(std::vector<std::string> path) {
  Section& section = table(std::move(path));
  section.array_ = true;
  return section;
}

// An array table at or above a section opens a new item: a section after it
// names the table of the new item, not of the old one, so it cannot stand in
// for the old item's header.
bool Writer::named_later(std::size_t at) const {
  const std::vector<std::string>& path = sections_[at].path_;
  for (std::size_t i = at + 1; i < sections_.size(); ++i) {
    const Section& later = sections_[i];
    if (starts_with_path(later.path_, path)) return true;
    if (later.array_ && later.path_.size() <= path.size() &&
        std::equal(later.path_.begin(), later.path_.end(), path.begin())) {
      return false;
    }
  }
  return false;
}

std::string Writer::render() const {
  std::string out;
  for (const auto& line : root_.lines_) out += line + "\n";
  for (std::size_t at = 0; at < sections_.size(); ++at) {
    const Section& section = sections_[at];
    if (!section.array_ && section.lines_.empty() && named_later(at)) continue;
    if (!out.empty()) out += '\n';
    out += section.array_ ? fmt::format("[[{}]]\n", header_path(section.path_))
                          : fmt::format("[{}]\n", header_path(section.path_));
    for (const auto& line : section.lines_) out += line + "\n";
  }
  return out;
}

}  // namespace vesk::config::toml
