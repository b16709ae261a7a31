#include "sandbox/command_reading.hpp"

#include <algorithm>
#include <initializer_list>

namespace vesk::sandbox {

namespace {

// How many shells or substitutions deep a command is read; deeper is not.
constexpr int kMaxDepth = 3;

// Words after which the next word is still in a command's place (their own
// options skipped: `command -p sh`).
constexpr std::string_view kLeading[] = {"if", "then", "else", "elif", "do",    "while",   "until",
                                         "!",  "{",    "time", "exec", "nohup", "command", "builtin"};
// Programs that read a command given with `-c` as shell.
constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh"};

bool one_of(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}
template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// `NAME=` starts it: the shell assigns rather than runs it.
bool is_assignment(std::string_view word) {
  if (word.empty() || !name_start(word.front())) return false;
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), name_char);
}

std::string_view base_name(std::string_view word) {
  const std::size_t slash = word.find_last_of('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Where an unquoted word ends.
bool word_break(char c) { return std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos; }

std::string quoted(std::string_view construct) { return "`" + std::string(construct) + "`"; }

// One word as read: its text, with what the text does not show left out.
struct Word {
  std::string text;
  // The first part the shell decides from what the text does not show.
  std::optional<std::string> hidden = {};
  // The first such part where a path or a piece of one begins.
  std::optional<std::string> hidden_at_path = {};
  // The first substitution, or variable the command sets itself: what the
  // command does when it runs decides it.
  std::optional<std::string> decided_when_run = {};
};

class CommandReader {
 public:
  // `assigned` collects the variables the command sets itself, across the
  // shells and substitutions read within it.
  CommandReader(const KnownVariable& known, std::vector<std::string>& assigned, int depth)
      : known_(known), assigned_(assigned), depth_(depth) {}

  void read_argv(const std::vector<std::string>& argv) {
    std::vector<Word> words;
    for (const auto& a : argv) words.push_back({a});
    look_at_command(words);
  }

  // Reads `text` from `from` to its end, or with `until_close` up to the `)`
  // that closes a substitution; where it stopped (past the `)`), or npos
  // when nothing closed it.
  std::size_t read_text(std::string_view text, std::size_t from = 0, bool until_close = false) {
    text_ = text;
    at_ = from;
    until_close_ = until_close;
    while (at_ < text_.size() && !stop_ && !closed_) step();
    end_command();
    if (until_close_ && !closed_) return std::string_view::npos;
    return at_;
  }

  bool stopped() const { return stop_; }
  CommandReading take() && { return std::move(out_); }

 private:
  void unreadable(std::string_view construct) {
    if (!out_.unreadable) out_.unreadable = quoted(construct);
  }
  // What follows cannot be read at all.
  void give_up(std::string_view construct) {
    unreadable(construct);
    stop_ = true;
  }

  void merge(CommandReading&& inner) {
    out_.words.insert(out_.words.end(), inner.words.begin(), inner.words.end());
    out_.programs.insert(out_.programs.end(), inner.programs.begin(), inner.programs.end());
    if (inner.unreadable && !out_.unreadable) out_.unreadable = std::move(inner.unreadable);
  }

  char peek(std::size_t ahead = 1) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }

  // A part of the word being read that the text does not show.
  void hidden_part(std::string_view construct) {
    const bool at_path =
        word_.text.empty() || std::string_view("/=:,").find(word_.text.back()) != std::string_view::npos;
    if (!word_.hidden) word_.hidden = std::string(construct);
    if (at_path && !word_.hidden_at_path) word_.hidden_at_path = std::string(construct);
    in_word_ = true;
  }
  void run_time_part(std::string_view construct) {
    if (!word_.decided_when_run) word_.decided_when_run = std::string(construct);
    in_word_ = true;
  }

  // One character (or construct) of unquoted text.
  void step() {
    const char c = text_[at_];
    switch (c) {
      case ' ':
      case '\t':
        end_word();
        ++at_;
        return;
      case '(':
        ++open_parens_;
        [[fallthrough]];
      case '\n':
      case ';':
      case '&':
      case '|':
        end_command();
        ++at_;
        return;
      case ')':
        end_command();
        ++at_;
        if (open_parens_ == 0 && until_close_) closed_ = true;
        if (open_parens_ > 0) --open_parens_;
        return;
      case '<':
      case '>':
        redirection();
        return;
      case '#':
        if (!in_word_) {
          while (at_ < text_.size() && text_[at_] != '\n') ++at_;
          return;
        }
        break;
      case '\'':
        single_quoted();
        return;
      case '"':
        double_quoted();
        return;
      case '\\':
        if (peek() == '\n') {
          at_ += 2;
          return;
        }
        if (at_ + 1 < text_.size()) ++at_;
        break;
      case '$':
        expansion(false);
        return;
      case '`':
        back_quoted();
        return;
      case '*':
      case '?':
        hidden_part(std::string(1, c));
        ++at_;
        return;
      case '[':
        if (const std::size_t close = closing_bracket(); close != std::string_view::npos) {
          hidden_part("[…]");
          at_ = close + 1;
          return;
        }
        break;
      case '~':
        if (tilde_expands()) {
          tilde();
          return;
        }
        break;
      case '{':
        if (const std::size_t close = brace_list_end(); close != std::string_view::npos) {
          hidden_part("{…,…}");
          at_ = close + 1;
          return;
        }
        break;
      default:
        break;
    }
    word_.text += text_[at_++];
    in_word_ = true;
  }

  void redirection() {
    end_word();
    const char c = text_[at_++];
    if (peek(0) == '(') {
      // `<(…)` stands for a file the shell makes of what the command prints.
      in_word_ = true;
      return substitution(at_ + 1, std::string(1, c) + "(");
    }
    if (c == '<' && peek(0) == '<') {
      // A here-string's word is data; a here-document's body goes unread.
      if (peek(1) == '<') {
        at_ += 2;
        return;
      }
      return give_up("<<");
    }
    while (at_ < text_.size() && std::string_view("<>&|").find(text_[at_]) != std::string_view::npos) ++at_;
    target_next_ = true;
  }

  void single_quoted() {
    const std::size_t close = text_.find('\'', at_ + 1);
    if (close == std::string_view::npos) return give_up("'");
    word_.text.append(text_.substr(at_ + 1, close - at_ - 1));
    in_word_ = true;
    at_ = close + 1;
  }

  void double_quoted() {
    in_word_ = true;
    ++at_;
    while (at_ < text_.size() && !stop_) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return;
      }
      if (c == '`') {
        back_quoted();
        continue;
      }
      if (c == '$') {
        expansion(true);
        continue;
      }
      if (c == '\\' && std::string_view("$`\"\\\n").find(peek()) != std::string_view::npos) {
        if (peek() != '\n') word_.text += peek();
        at_ += 2;
        continue;
      }
      word_.text += c;
      ++at_;
    }
    give_up("\"");
  }

  // `$…` at the reading position.
  void expansion(bool in_quotes) {
    const char next = peek();
    if (next == '(') return substitution(at_ + 2, "$(");
    if (next == '{') {
      const std::size_t close = text_.find('}', at_ + 2);
      if (close == std::string_view::npos) return give_up("${");
      const std::string_view name = text_.substr(at_ + 2, close - at_ - 2);
      const bool plain = !name.empty() && name_start(name.front()) && std::all_of(name.begin(), name.end(), name_char);
      at_ = close + 1;
      if (!plain) return hidden_part("${" + std::string(name) + "}");
      return put_value(name, in_quotes);
    }
    if (name_start(next)) {
      std::size_t end = at_ + 1;
      while (end < text_.size() && name_char(text_[end])) ++end;
      const std::string_view name = text_.substr(at_ + 1, end - at_ - 1);
      at_ = end;
      return put_value(name, in_quotes);
    }
    const bool special =
        (next >= '0' && next <= '9') || std::string_view("@*#?$!-").find(next) != std::string_view::npos;
    // The arguments a shell is handed (by `xargs`, say) and the shell's own
    // numbers are decided when it runs.
    if (next != '\0' && special) {
      run_time_part(std::string("$") + next);
      at_ += 2;
      return;
    }
    // `$'…'` and `$"…"` are quotes of their own, outside double quotes: the
    // quote that follows is read, its escapes not put in.
    if (!in_quotes && (next == '\'' || next == '"')) {
      hidden_part(std::string("$") + next);
      ++at_;
      return;
    }
    // A `$` followed by nothing a shell expands stands for itself.
    word_.text += '$';
    in_word_ = true;
    ++at_;
  }

  void put_value(std::string_view name, bool in_quotes) {
    const std::string shown = "$" + std::string(name);
    if (std::find(assigned_.begin(), assigned_.end(), name) != assigned_.end()) return run_time_part(shown);
    const auto value = known_(name);
    if (!value) return hidden_part(shown);
    // Unquoted, the shell would take a pattern in the value as a glob.
    if (!in_quotes && value->find_first_of("*?[") != std::string::npos) return hidden_part(shown);
    word_.text += *value;
    in_word_ = true;
  }

  // The text of `$(…)` or `<(…)` from `from`: its words are the command's,
  // what it prints is decided when it runs.
  void substitution(std::size_t from, std::string_view construct) {
    if (depth_ >= kMaxDepth) return give_up(construct);
    CommandReader inner(known_, assigned_, depth_ + 1);
    const std::size_t end = inner.read_text(text_, from, true);
    const bool lost = inner.stopped() || end == std::string_view::npos;
    merge(std::move(inner).take());
    if (lost) return give_up(construct);
    run_time_part(construct);
    at_ = end;
  }

  // `` `…` ``: a substitution whose text has its own escapes.
  void back_quoted() {
    std::string inside;
    std::size_t i = at_ + 1;
    for (; i < text_.size() && text_[i] != '`'; ++i) {
      if (text_[i] == '\\' && i + 1 < text_.size() &&
          std::string_view("$`\\").find(text_[i + 1]) != std::string_view::npos) {
        ++i;
      }
      inside += text_[i];
    }
    if (i >= text_.size()) return give_up("`");
    if (depth_ >= kMaxDepth) return give_up("`");
    CommandReader inner(known_, assigned_, depth_ + 1);
    inner.read_text(inside);
    merge(std::move(inner).take());
    run_time_part("`");
    at_ = i + 1;
  }

  // A `~` at a word's start, or after `=` or `:` in an assignment.
  bool tilde_expands() const {
    if (!in_word_) return true;
    if (word_.text.empty()) return false;
    return (word_.text.back() == '=' || word_.text.back() == ':') && is_assignment(word_.text);
  }

  void tilde() {
    const char next = peek();
    const bool bare = next == '\0' || next == '/' || next == ':' || word_break(next);
    ++at_;
    if (!bare) return hidden_part("~user");
    if (std::find(assigned_.begin(), assigned_.end(), "HOME") != assigned_.end()) return run_time_part("~");
    const auto home = known_("HOME");
    if (!home) return hidden_part("~");
    word_.text += *home;
    in_word_ = true;
  }

  // The `]` closing a `[` pattern in this word.
  std::size_t closing_bracket() const {
    for (std::size_t i = at_ + 1; i < text_.size() && !word_break(text_[i]); ++i) {
      if (text_[i] == ']') return i;
    }
    return std::string_view::npos;
  }

  // The `}` of `{a,b}` or `{1..3}` in one word: a shell may make several
  // words of it.
  std::size_t brace_list_end() const {
    for (std::size_t i = at_ + 1; i < text_.size() && !word_break(text_[i]); ++i) {
      if (text_[i] == '}') {
        const std::string_view inside = text_.substr(at_ + 1, i - at_ - 1);
        const bool list = inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos;
        return list ? i : std::string_view::npos;
      }
    }
    return std::string_view::npos;
  }

  void end_word() {
    if (!in_word_) return;
    if (target_next_) {
      // A redirection's file.
      if (word_.hidden_at_path) unreadable(*word_.hidden_at_path);
      out_.words.push_back(std::move(word_.text));
      target_next_ = false;
    } else {
      command_.push_back(std::move(word_));
    }
    word_ = {};
    in_word_ = false;
  }

  void end_command() {
    end_word();
    target_next_ = false;
    look_at_command(command_);
    command_.clear();
  }

  // Where the word in a command's place stands: past assignments, the
  // words that lead to a command, and `env`'s own words.
  std::size_t command_place(const std::vector<Word>& words) {
    std::size_t i = 0;
    while (i < words.size()) {
      const std::string& w = words[i].text;
      if (is_assignment(w)) {
        ++i;
      } else if (one_of(w, kLeading)) {
        for (++i; i < words.size() && words[i].text.starts_with('-'); ++i) {
        }
      } else if (base_name(w) == "env") {
        for (++i; i < words.size() && (words[i].text.starts_with('-') || is_assignment(words[i].text)); ++i) {
          const std::string& option = words[i].text;
          if (!option.starts_with('-')) continue;
          const bool short_options = !option.starts_with("--");
          if (option.starts_with("--split-string") || (short_options && option.find('S') != std::string::npos)) {
            unreadable("env -S");
          }
          if (option == "-u" || option == "-C") ++i;
        }
      } else {
        break;
      }
    }
    return i;
  }

  // Whether the word names a program PATH finds.
  static bool path_program(const Word& word) {
    return !word.hidden && !word.decided_when_run && !word.text.empty() && word.text.find('/') == std::string::npos;
  }

  // The word in a command's place decides what runs; any other word may
  // name a file.
  void look_at_command(const std::vector<Word>& words) {
    for (const auto& w : words) {
      if (is_assignment(w.text)) assigned_.push_back(w.text.substr(0, w.text.find('=')));
    }
    const std::size_t place = command_place(words);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const Word& w = words[i];
      if (i == place && w.hidden) unreadable(*w.hidden);
      if (i == place && w.decided_when_run) unreadable(*w.decided_when_run);
      if (w.hidden_at_path) unreadable(*w.hidden_at_path);
      out_.words.push_back(w.text);
    }
    if (place == words.size()) return;
    if (path_program(words[place])) out_.programs.push_back(words[place].text);
    // What the command sets from its input is decided when it runs.
    const std::string_view program = base_name(words[place].text);
    if (program == "read" || program == "for") {
      for (std::size_t i = place + 1; i < words.size() && words[i].text != "in"; ++i) {
        if (!words[i].text.starts_with('-')) assigned_.push_back(words[i].text);
      }
    }
    // A shell wherever it stands: `timeout 20 sh -c '…'`, `xargs sh -c '…'`.
    for (std::size_t i = place; i < words.size() && !stop_; ++i) {
      if (!one_of(base_name(words[i].text), kShells) || words[i].hidden || words[i].decided_when_run) continue;
      if (i != place && path_program(words[i])) out_.programs.push_back(words[i].text);
      shell_command(words, i + 1);
    }
  }

  // The command of `sh [options] -c command [name [args…]]`.
  void shell_command(const std::vector<Word>& words, std::size_t i) {
    bool with_c = false;
    for (; i < words.size(); ++i) {
      const std::string& w = words[i].text;
      if (w == "--" || w == "-") {
        ++i;
        break;
      }
      if (w.size() < 2 || (w.front() != '-' && w.front() != '+')) break;
      if (w.starts_with("--")) {
        if (one_of(w, {"--rcfile", "--init-file"})) ++i;
        continue;
      }
      if (w.find('c') != std::string::npos) with_c = true;
      if (w.find_first_of("oO") != std::string::npos) ++i;
    }
    if (!with_c || i >= words.size()) return;
    // Its code is the text: a part of it the text does not show hides what it runs.
    if (words[i].hidden) return unreadable(*words[i].hidden);
    if (depth_ >= kMaxDepth) return unreadable("sh -c");
    CommandReader inner(known_, assigned_, depth_ + 1);
    inner.read_text(words[i].text);
    merge(std::move(inner).take());
  }

  const KnownVariable& known_;
  std::vector<std::string>& assigned_;
  int depth_ = 0;
  CommandReading out_;

  std::string_view text_;
  std::size_t at_ = 0;
  bool until_close_ = false;
  bool closed_ = false;  // the `)` that ends the substitution was read
  bool stop_ = false;    // nothing further can be read
  int open_parens_ = 0;
  std::vector<Word> command_;  // the words of the command being read
  Word word_;
  bool in_word_ = false;
  bool target_next_ = false;  // the word being read is a redirection's file
};

}  // namespace

CommandReading read_command(const std::vector<std::string>& argv, const KnownVariable& known) {
  std::vector<std::string> assigned;
  CommandReader reader(known, assigned, 0);
  reader.read_argv(argv);
  return std::move(reader).take();
}

CommandReading read_shell_command(std::string_view command, const KnownVariable& known) {
  std::vector<std::string> assigned;
  CommandReader reader(known, assigned, 0);
  reader.read_text(command);
  return std::move(reader).take();
}

}  // namespace vesk::sandbox
