#include "git/git_config_reader.hpp"

#include <utility>

#include "support/ascii.hpp"

namespace vesk::git {

namespace {

// git's own character classes: its space is only these four, and no byte
// past ASCII is a letter.
bool git_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool git_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool git_alnum(int c) { return git_alpha(c) || (c >= '0' && c <= '9'); }
bool git_key_char(int c) { return git_alnum(c) || c == '-'; }

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

class GitConfigPieceReader {
 public:
  GitConfigPieceReader(const std::function<std::string_view()>& more, GitConfigEvents& events)
      : more_(more), events_(events) {}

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
        continue;
      }
      if (line_ == header_line_) events_.irregular();
      if (c == '[') {
        // What was read of a broken header stays the section: a setting
        // under it is still looked at, under the name it almost has.
        const GitConfigHeaderEnd how = read_section_header();
        if (how != GitConfigHeaderEnd::closed || header_size_ == 0) {
          events_.irregular();
          skip_line();
        } else {
          header_line_ = line_;
        }
        events_.header_end(how);
      } else if (!git_alnum(c) || !read_setting(c)) {
        events_.irregular();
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
    if (c == 0) events_.irregular();
    if (c < 0) {
      at_end_ = true;
      c = '\n';
    }
    if (c == '\n' && !at_end_) ++line_;
    last_ = c;
    return c;
  }

  // git refuses a file that starts with a part of one (one or two of its
  // bytes, the text's end included): what follows is read all the same, as
  // after a whole one.
  void skip_byte_order_mark() {
    std::size_t matched = 0;
    while (matched < kByteOrderMark.size()) {
      const int c = raw();
      if (c != static_cast<unsigned char>(kByteOrderMark[matched])) {
        if (c >= 0) put_back_ = c;
        if (matched > 0) events_.irregular();
        return;
      }
      ++matched;
    }
    events_.irregular();
  }

  void skip_line() {
    while (last_ != '\n') next();
  }

  // "[name]", "[name.sub]" or "[name "sub"]", the "[" read.
  GitConfigHeaderEnd read_section_header() {
    header_size_ = 0;
    key_ended_ = false;
    events_.header_begin();
    for (;;) {
      const int c = next();
      if (c == '\n') return GitConfigHeaderEnd::cut_at_line_end;
      if (c == ']') return GitConfigHeaderEnd::closed;
      if (git_space(c)) return read_quoted_subsection(c);
      if (!git_key_char(c) && c != '.') return GitConfigHeaderEnd::malformed;
      ++header_size_;
      events_.header_name_byte(static_cast<char>(c));
    }
  }

  GitConfigHeaderEnd read_quoted_subsection(int c) {
    do {
      if (c == '\n') return GitConfigHeaderEnd::malformed;
      c = next();
    } while (git_space(c));
    if (c != '"') return GitConfigHeaderEnd::malformed;
    ++header_size_;
    events_.header_subsection_begin();
    for (;;) {
      c = next();
      if (c == '\n') return GitConfigHeaderEnd::malformed;
      if (c == '"') break;
      if (c == '\\') {
        c = next();
        if (c == '\n') return GitConfigHeaderEnd::malformed;
      }
      ++header_size_;
      if (c == 0 && !key_ended_) {
        key_ended_ = true;
        events_.header_key_ends();
      }
      if (!key_ended_) events_.header_subsection_byte(static_cast<char>(c));
    }
    c = next();
    if (c == ']') return GitConfigHeaderEnd::closed;
    return c == '\n' ? GitConfigHeaderEnd::cut_at_line_end : GitConfigHeaderEnd::malformed;
  }

  // "name", "name = value", the name's first letter or digit read. git
  // refuses a name that starts with a digit: such a line is read no further
  // than its end.
  bool read_setting(int c) {
    const bool refused = !git_alpha(c);
    events_.setting_begin(line_);
    for (;;) {
      if (!key_ended_) events_.name_byte(support::ascii::lower(static_cast<char>(c)));
      c = next();
      if (at_end_ || !git_key_char(c)) break;
    }
    while (c == ' ' || c == '\t') c = next();
    bool whole = true;
    if (c != '\n') {
      whole = c == '=';
      if (whole) {
        events_.value_begin();
        whole = read_value(!refused);
      }
    }
    whole = whole && !refused;
    events_.setting_end(whole);
    return whole;
  }

  // git's value: blanks around it dropped, quotes and escapes undone, a
  // backslash at the line's end going on on the next, a comment ending it.
  bool read_value(bool continued) {
    bool quoted = false, comment = false, started = false;
    // git hands a value on as a C string: what follows a NUL in it is read
    // (a quote there still counts) but is no part of it.
    bool cut = false;
    // Blanks after the value so far, outside quotes: dropped if the value
    // ends there. Past a bound they are taken as part of it; a value ending
    // in so many blanks is then still read alike in every file.
    std::size_t blanks = 0;
    auto add = [&](char c) {
      started = true;
      cut = cut || c == '\0';
      if (!cut) events_.value_byte(c);
    };
    auto keep_blanks = [&] {
      for (; blanks > 0; --blanks) add(' ');
    };
    for (;;) {
      int c = next();
      if (c == '\n') return !quoted;
      if (comment) continue;
      if (git_space(c) && !quoted) {
        // Blanks before the value are no part of it; those inside it are
        // spaces, whichever they were.
        if (started) ++blanks;
        if (blanks > kMostHeldBlanks) keep_blanks();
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
            if (!continued) return false;
            events_.irregular();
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
            // Kept by a reader that reads on; an escaped NUL ends the value too.
            if (!cut && c != 0) events_.value_byte(static_cast<char>(c));
            return false;
        }
      }
      add(static_cast<char>(c));
    }
  }

  static constexpr std::size_t kMostHeldBlanks = 4096;

  const std::function<std::string_view()>& more_;
  GitConfigEvents& events_;
  std::string_view piece_;
  std::size_t at_ = 0;
  bool source_done_ = false;
  int put_back_ = -1;
  bool at_end_ = false;
  int last_ = '\n';
  std::size_t line_ = 1;
  std::size_t header_size_ = 0;
  bool key_ended_ = false;       // by a NUL in the last header's subsection
  std::size_t header_line_ = 0;  // of the last header closed
};

}  // namespace

void read_git_config_pieces(const std::function<std::string_view()>& more, GitConfigEvents& events) {
  GitConfigPieceReader(more, events).run();
}

}  // namespace vesk::git
