// git's configuration syntax, read by git/'s streaming reader. A text fed
// whole and fed in the pieces the input chooses gives the same events; the
// events hold together (a header or a setting is closed before the next
// begins, a name in lower case, no NUL in a value, nothing of a key told past
// a NUL in its subsection); a text with a NUL byte or a part of a byte order
// mark is never plain; and a plain file written out again in one canonical form
// reads back as the same sections and settings, still plain. That the reader
// reads what git reads is the differential test beside the reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "git/git_config.hpp"
#include "git/git_config_reader.hpp"

namespace {

using vesk::fuzz::check;
using vesk::git::GitConfig;
using vesk::git::GitConfigEvents;
using vesk::git::GitConfigHeaderEnd;

// Every event as a line, checking on the way that they hold together.
class EventLog final : public GitConfigEvents {
 public:
  std::string log;

  void header_begin() override {
    check(!in_header_ && !in_setting_, "a header began inside another header or a setting");
    in_header_ = true;
    subsection_ = false;
    key_ended_ = false;
    log += "[";
  }
  void header_name_byte(char c) override {
    check(in_header_ && !subsection_, "a header name byte outside a header name");
    log += c;
  }
  void header_subsection_begin() override {
    check(in_header_ && !subsection_, "a second subsection, or one outside a header");
    subsection_ = true;
    log += " \"";
  }
  void header_subsection_byte(char c) override {
    check(in_header_ && subsection_, "a subsection byte outside a subsection");
    check(!key_ended_, "a subsection byte past the end of the key");
    check(c != '\0', "a subsection byte that is a NUL");
    log += c;
  }
  void header_key_ends() override {
    check(in_header_ && subsection_ && !key_ended_, "a key ended outside a subsection, or twice");
    key_ended_ = true;
    log += "<key ends>";
  }
  void header_end(GitConfigHeaderEnd how) override {
    check(in_header_, "a header ended that never began");
    in_header_ = false;
    log += "] " + std::to_string(static_cast<int>(how)) + "\n";
  }
  void setting_begin(std::size_t line) override {
    check(!in_header_ && !in_setting_, "a setting began inside a header or another setting");
    check(line > 0, "a setting on line 0");
    in_setting_ = true;
    has_value_ = false;
    name_size_ = 0;
    log += "line " + std::to_string(line) + ": ";
  }
  void name_byte(char c) override {
    check(in_setting_ && !has_value_, "a name byte outside a setting's name");
    check(!key_ended_, "a name byte under a header that ended the key");
    check(!(c >= 'A' && c <= 'Z'), "a name byte in upper case");
    ++name_size_;
    log += c;
  }
  void value_begin() override {
    check(in_setting_ && !has_value_ && (name_size_ > 0 || key_ended_), "a value without a name, or a second one");
    has_value_ = true;
    log += "=";
  }
  void value_byte(char c) override {
    check(in_setting_ && has_value_, "a value byte outside a value");
    check(c != '\0', "a value holding a NUL");
    log += c;
  }
  void setting_end(bool read_whole) override {
    check(in_setting_, "a setting ended that never began");
    in_setting_ = false;
    log += read_whole ? " whole\n" : " refused\n";
  }
  void irregular() override { log += "irregular\n"; }

  void check_closed() const { check(!in_header_ && !in_setting_, "the text ended inside a header or a setting"); }

 private:
  bool in_header_ = false;
  bool subsection_ = false;
  bool key_ended_ = false;  // by the last header; it holds for the settings under it
  bool in_setting_ = false;
  bool has_value_ = false;
  std::size_t name_size_ = 0;
};

std::string events_of(const std::vector<std::string_view>& pieces) {
  EventLog events;
  std::size_t next = 0;
  vesk::git::read_git_config_pieces(
      [&]() -> std::string_view {
        // An empty piece would end the text: the reader is handed the next one.
        while (next < pieces.size() && pieces[next].empty()) ++next;
        return next < pieces.size() ? pieces[next++] : std::string_view();
      },
      events);
  events.check_closed();
  return events.log;
}

// A value in double quotes with git's escapes.
std::string quoted_value(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A subsection in double quotes: there a backslash only keeps the next byte.
std::string quoted_subsection(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A subsection the older form "[name.sub]" can write: a section named
// nothing has only that form.
bool dotted(std::string_view subsection) {
  for (unsigned char c : subsection) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!word && c != '.') return false;
  }
  return true;
}

// The sections and settings in one form: each header alone on its line,
// each value quoted.
std::string written(const GitConfig& config) {
  std::string out;
  for (const auto& section : config.sections) {
    out += "[" + section.name;
    if (section.subsection) {
      out += dotted(*section.subsection) ? "." + *section.subsection : " " + quoted_subsection(*section.subsection);
    }
    out += "]\n";
    for (const auto& setting : section.settings) {
      out += "\t" + setting.key;
      if (setting.value) out += " = " + quoted_value(*setting.value);
      out += "\n";
    }
  }
  return out;
}

bool same_config(const GitConfig& a, const GitConfig& b) {
  if (a.sections.size() != b.sections.size()) return false;
  for (std::size_t i = 0; i < a.sections.size(); ++i) {
    const auto& x = a.sections[i];
    const auto& y = b.sections[i];
    if (x.name != y.name || x.subsection != y.subsection || x.settings.size() != y.settings.size()) return false;
    for (std::size_t j = 0; j < x.settings.size(); ++j) {
      if (x.settings[j].key != y.settings[j].key || x.settings[j].value != y.settings[j].value) return false;
    }
  }
  return true;
}

bool starts_with_part_of_a_mark(std::string_view text) {
  constexpr std::string_view kMark = "\xef\xbb\xbf";
  return !text.empty() && text[0] == kMark[0] && !text.starts_with(kMark);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto split = vesk::fuzz::split_input(vesk::fuzz::as_text(data, size));
  const std::string whole = events_of({split.stream});
  const std::string pieces = events_of(split.pieces);
  if (whole != pieces) {
    std::fprintf(stderr, "whole:\n%s\npieces:\n%s\n", whole.c_str(), pieces.c_str());
    vesk::fuzz::fail("the pieces read as other events than the whole text");
  }

  const GitConfig config = vesk::git::read_git_config(split.stream);
  if (!config.plain) return 0;
  check(split.stream.find('\0') == std::string_view::npos, "a text with a NUL byte read as plain");
  check(!starts_with_part_of_a_mark(split.stream), "a text starting with a part of a byte order mark read as plain");
  const GitConfig again = vesk::git::read_git_config(written(config));
  check(again.plain, "a plain file written out again is not plain");
  check(same_config(config, again), "a plain file written out again reads otherwise");
  return 0;
}
