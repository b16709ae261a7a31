#include "sandbox/git_config_reader.hpp"

#include <algorithm>
#include <utility>

namespace vesk::sandbox {

namespace {

// git's own character classes: its space is only these four, and no byte
// past ASCII is a letter.
bool git_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool git_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool git_key_char(int c) { return git_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// What is kept of a value as it is read: its start, its end and its size.
class HeldValue {
 public:
  void add(char c) {
    ++size_;
    if (start_.size() < GitSetting::kMostValueBytes) start_ += c;
    end_ += c;
    // Trimmed now and then, not at every byte: at least the last half
    // kMostValueBytes is always there.
    if (end_.size() >= GitSetting::kMostValueBytes) end_.erase(0, end_.size() - GitSetting::kMostValueBytes / 2);
  }
  bool empty() const { return size_ == 0; }

  void put_into(GitSetting& s) {
    s.value_size = size_;
    if (size_ <= GitSetting::kMostValueBytes) {
      s.value = std::move(start_);
    } else {
      s.value = start_.substr(0, GitSetting::kMostValueBytes / 2);
      s.value_end = end_.substr(end_.size() - GitSetting::kMostValueBytes / 2);
    }
  }

 private:
  std::string start_, end_;
  std::uint64_t size_ = 0;
};

class GitConfigParser {
 public:
  GitConfigParser(const std::function<std::string_view()>& more, const std::function<void(const GitSetting&)>& each)
      : more_(more), each_(each) {}

  // git's loop over a file, which it leaves at the first line it cannot
  // read; this one skips that line instead.
  void run() {
    skip_byte_order_mark();
    bool comment = false;
    for (;;) {
      const int c = next();
      if (c == '\n') {
        if (at_end_) return;
        comment = false;
        continue;
      }
      if (comment || git_space(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
      } else if (c == '[') {
        // What was read of a broken header stays the section: a setting
        // under it is still looked at, under the name it almost has.
        if (!read_section_header() || base_.empty()) skip_line();
        set_section();
      } else if (!git_alpha(c) || !read_setting(c)) {
        skip_line();
      }
    }
  }

 private:
  int raw() {
    if (at_ < piece_.size()) return static_cast<unsigned char>(piece_[at_++]);
    if (source_done_) return -1;
    piece_ = more_();
    at_ = 0;
    if (piece_.empty()) {
      source_done_ = true;
      return -1;
    }
    return static_cast<unsigned char>(piece_[at_++]);
  }

  // As git reads a character: CR LF is a line end, and the end of the text
  // reads as one line end after another.
  int next() {
    int c = put_back_ >= 0 ? std::exchange(put_back_, -1) : raw();
    if (c == '\r') {
      const int after = raw();
      if (after == '\n') {
        c = '\n';
      } else if (after >= 0) {
        put_back_ = after;
      }
    }
    if (c < 0) {
      at_end_ = true;
      c = '\n';
    }
    if (c == '\n' && !at_end_) ++line_;
    last_ = c;
    return c;
  }

  void skip_byte_order_mark() {
    std::size_t matched = 0;
    while (matched < kByteOrderMark.size()) {
      const int c = raw();
      if (c < 0) return;
      if (c != static_cast<unsigned char>(kByteOrderMark[matched])) {
        // git refuses a part of one; what follows is read all the same.
        put_back_ = c;
        return;
      }
      ++matched;
    }
  }

  void skip_line() {
    while (last_ != '\n') next();
  }

  void add_to_base(char c) {
    if (base_.size() < GitSetting::kMostKeyBytes) {
      base_ += c;
    } else {
      base_cut_ = true;
    }
    base_digest_.add(c);
  }

  // "[name]", "[name.sub]" or "[name "sub"]", the "[" read.
  bool read_section_header() {
    base_.clear();
    base_cut_ = false;
    base_digest_.finish();
    for (;;) {
      const int c = next();
      if (at_end_) return false;
      if (c == ']') return true;
      if (git_space(c)) return read_quoted_subsection(c);
      if (!git_key_char(c) && c != '.') return false;
      add_to_base(lower(c));
    }
  }

  bool read_quoted_subsection(int c) {
    do {
      if (c == '\n') return false;
      c = next();
    } while (git_space(c));
    if (c != '"') return false;
    add_to_base('.');
    for (;;) {
      c = next();
      if (c == '\n') return false;
      if (c == '"') break;
      if (c == '\\') {
        c = next();
        if (c == '\n') return false;
      }
      add_to_base(static_cast<char>(c));
    }
    return next() == ']';
  }

  void set_section() {
    const std::size_t dot = base_.find('.');
    section_ = base_.substr(0, dot);
    has_subsection_ = dot != std::string::npos;
    subsection_ = has_subsection_ ? base_.substr(dot + 1) : std::string();
    const LineDigest d = base_digest_.finish();
    section_digest_.assign(d.begin(), d.end());
  }

  // "name", "name = value", the name's first letter read.
  bool read_setting(int c) {
    GitSetting s;
    s.section = section_;
    s.has_subsection = has_subsection_;
    s.subsection = subsection_;
    s.key_cut = base_cut_;
    s.line = line_;
    LineDigester digest;
    digest.add(section_digest_);
    for (;;) {
      if (s.name.size() < GitSetting::kMostKeyBytes) {
        s.name += lower(c);
      } else {
        s.key_cut = true;
      }
      digest.add(lower(c));
      c = next();
      if (at_end_ || !git_key_char(c)) break;
    }
    while (c == ' ' || c == '\t') c = next();
    if (c != '\n') {
      if (c != '=') return false;
      digest.add('=');
      HeldValue value;
      if (!read_value(value, digest)) return false;
      s.has_value = true;
      value.put_into(s);
    }
    s.digest = digest.finish();
    each_(s);
    return true;
  }

  // git's value: blanks around it dropped, quotes and escapes undone, a
  // backslash at the line's end going on on the next, a comment ending it.
  bool read_value(HeldValue& value, LineDigester& digest) {
    bool quoted = false, comment = false;
    // Blanks after the value so far, outside quotes: dropped if the value
    // ends there. Past a bound they are taken as part of it; a value ending
    // in so many blanks is then still read alike in every file.
    std::string blanks;
    auto add = [&](char c) {
      value.add(c);
      digest.add(c);
    };
    auto keep_blanks = [&] {
      for (char b : blanks) add(b);
      blanks.clear();
    };
    for (;;) {
      int c = next();
      if (c == '\n') return !quoted;
      if (comment) continue;
      if (git_space(c) && !quoted) {
        // Blanks before the value are no part of it; those inside it are
        // spaces, whichever they were.
        if (!value.empty()) blanks += ' ';
        if (blanks.size() > GitSetting::kMostValueBytes) keep_blanks();
        continue;
      }
      if (!quoted && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      keep_blanks();
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n':
            continue;
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'n':
            c = '\n';
            break;
          case '\\':
          case '"':
            break;
          default:
            return false;
        }
      }
      add(static_cast<char>(c));
    }
  }

  const std::function<std::string_view()>& more_;
  const std::function<void(const GitSetting&)>& each_;
  std::string_view piece_;
  std::size_t at_ = 0;
  bool source_done_ = false;
  int put_back_ = -1;
  bool at_end_ = false;
  int last_ = '\n';
  std::size_t line_ = 1;

  std::string base_;
  bool base_cut_ = false;
  LineDigester base_digest_;
  std::string section_, subsection_;
  bool has_subsection_ = false;
  std::string section_digest_;
};

}  // namespace

std::string GitSetting::key() const {
  std::string out = section;
  if (has_subsection) out += "." + subsection;
  return out + "." + name;
}

void for_each_git_setting(const std::function<std::string_view()>& more,
                          const std::function<void(const GitSetting&)>& each) {
  GitConfigParser(more, each).run();
}

}  // namespace vesk::sandbox
