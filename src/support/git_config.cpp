#include "support/git_config.hpp"

#include "support/ascii.hpp"

namespace vesk::support {

namespace {

// Git's blanks; a vertical tab or a form feed is text to it.
bool config_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool key_char(char c) { return is_alnum(c) || c == '-'; }

class ConfigText {
 public:
  explicit ConfigText(std::string_view text) : t_(text) {}

  GitConfig read() {
    if (t_.find('\0') != std::string_view::npos) out_.plain = false;
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (config_blank(c) || c == '\n') {
        ++pos_;
      } else if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        read_header();
      } else if (is_alnum(c)) {
        read_setting();
      } else {
        // Not configuration git would accept: step over it.
        out_.plain = false;
        skip_line();
      }
    }
    return std::move(out_);
  }

 private:
  void skip_line() {
    while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
  }

  // Whether only blanks and a comment are left on the line.
  bool rest_is_comment() const {
    std::size_t at = pos_;
    while (at < t_.size() && config_blank(t_[at])) ++at;
    return at == t_.size() || t_[at] == '\n' || t_[at] == '#' || t_[at] == ';';
  }

  // At '['. The header runs to its ']' (a quoted subsection may hold one)
  // or, unclosed, to the line's end.
  void read_header() {
    ++pos_;
    const std::size_t start = pos_;
    while (pos_ < t_.size() && t_[pos_] != ']' && t_[pos_] != '\n') {
      if (t_[pos_] == '"') {
        ++pos_;
        while (pos_ < t_.size() && t_[pos_] != '"' && t_[pos_] != '\n') {
          if (t_[pos_] == '\\') ++pos_;
          ++pos_;
        }
      }
      if (pos_ < t_.size()) ++pos_;
    }
    const std::string_view header = t_.substr(start, std::min(pos_, t_.size()) - start);
    const bool closed = pos_ < t_.size() && t_[pos_] == ']';
    if (closed) ++pos_;
    if (!closed || !rest_is_comment()) out_.plain = false;
    current_ = nullptr;
    if (auto section = section_of(header)) {
      out_.sections.push_back(std::move(*section));
      current_ = &out_.sections.back();
    } else {
      out_.plain = false;
    }
  }

  // "name", "name.sub" or "name "sub"", as between the brackets; none for
  // anything else.
  static std::optional<GitConfigSection> section_of(std::string_view header) {
    std::size_t at = 0;
    while (at < header.size() && (key_char(header[at]) || header[at] == '.')) ++at;
    const std::string_view name = header.substr(0, at);
    if (name.empty()) return std::nullopt;
    GitConfigSection section;
    const std::size_t dot = name.find('.');
    section.name = ascii::lower(name.substr(0, dot));
    if (dot != std::string_view::npos) section.subsection = std::string(name.substr(dot + 1));
    if (at == header.size()) return section;
    if (dot != std::string_view::npos || !config_blank(header[at])) return std::nullopt;
    while (at < header.size() && config_blank(header[at])) ++at;
    if (at == header.size() || header[at] != '"') return std::nullopt;
    std::string subsection;
    for (++at; at < header.size() && header[at] != '"'; ++at) {
      if (header[at] == '\\' && at + 1 < header.size()) ++at;
      subsection += header[at];
    }
    if (at + 1 != header.size()) return std::nullopt;  // unclosed, or text after the quote
    section.subsection = std::move(subsection);
    return section;
  }

  // At a letter or digit: "key", or "key = value" up to the line's end.
  void read_setting() {
    if (!is_alpha(t_[pos_])) out_.plain = false;
    const std::size_t start = pos_;
    while (pos_ < t_.size() && key_char(t_[pos_])) ++pos_;
    GitConfigSetting setting{ascii::lower(t_.substr(start, pos_ - start)), std::nullopt};
    while (pos_ < t_.size() && config_blank(t_[pos_])) ++pos_;
    if (pos_ < t_.size() && t_[pos_] == '=') {
      ++pos_;
      setting.value = read_value();
    } else {
      if (pos_ < t_.size() && t_[pos_] != '\n') out_.plain = false;
      skip_line();
    }
    if (current_ == nullptr) {
      out_.plain = false;  // before any section, or under a header git refuses
      return;
    }
    current_->settings.push_back(std::move(setting));
  }

  // As git reads a value: quotes are dropped, each blank outside them
  // becomes a space, leading and trailing blanks go, and a comment or the
  // line's end outside quotes ends the value.
  std::string read_value() {
    std::string value;
    bool quoted = false;
    std::size_t pending_spaces = 0;
    auto put = [&](char c) {
      value.append(pending_spaces, ' ');
      pending_spaces = 0;
      value.push_back(c);
    };
    while (pos_ < t_.size()) {
      const char c = t_[pos_++];
      if (c == '\n') break;  // inside quotes git refuses the file; keep what was read
      if (!quoted && (c == '#' || c == ';')) {
        skip_line();
        break;
      }
      if (!quoted && config_blank(c)) {
        if (!value.empty()) ++pending_spaces;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (c != '\\') {
        put(c);
        continue;
      }
      if (pos_ == t_.size()) {
        out_.plain = false;
        put(c);
        continue;
      }
      const char escaped = t_[pos_++];
      switch (escaped) {
        case '\n':
          out_.plain = false;  // a continued line
          break;
        case 'n':
          put('\n');
          break;
        case 't':
          put('\t');
          break;
        case 'b':
          if (!value.empty()) value.pop_back();
          break;
        case '\\':
        case '"':
          put(escaped);
          break;
        default:
          out_.plain = false;  // git refuses an escape it does not know
          put(escaped);
      }
    }
    if (quoted) out_.plain = false;
    return value;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  GitConfig out_;
  GitConfigSection* current_ = nullptr;
};

}  // namespace

GitConfig read_git_config(std::string_view text) { return ConfigText(text).read(); }

}  // namespace vesk::support
