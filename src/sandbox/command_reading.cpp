#include "sandbox/command_reading.hpp"

#include <algorithm>
#include <initializer_list>

namespace vesk::sandbox {

namespace {

// How many shells deep a `sh -c 'sh -c …'` is read; deeper is not.
constexpr int kMaxShellDepth = 3;

// Commands that change where the rest runs, or run a string or what they
// read as code: what follows them no longer says what runs or where.
constexpr std::string_view kSteering[] = {"cd",    "pushd",  "popd", "eval",  "source", ".",
                                          "alias", "enable", "trap", "xargs", "chdir"};
// Words after which the next word is still in a command's place.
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

class CommandReader {
 public:
  CommandReader(const KnownVariable& known, int depth) : known_(known), depth_(depth) {}

  void read_argv(const std::vector<std::string>& argv) {
    look_at_command(argv);
    out_.words.insert(out_.words.end(), argv.begin(), argv.end());
  }

  void read_text(std::string_view text) {
    text_ = text;
    at_ = 0;
    while (at_ < text_.size() && !out_.unreadable) step();
    end_command();
  }

  CommandReading take() && { return std::move(out_); }

 private:
  void unreadable(std::string_view construct) {
    if (!out_.unreadable) out_.unreadable = "`" + std::string(construct) + "`";
  }

  char peek(std::size_t ahead = 1) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }

  // One character (or construct) of unquoted text.
  void step() {
    const char c = text_[at_];
    switch (c) {
      case ' ':
      case '\t':
        end_word();
        ++at_;
        return;
      case '\n':
      case ';':
      case '&':
      case '|':
      case '(':
      case ')':
        end_command();
        ++at_;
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
        unreadable("`");
        return;
      case '*':
      case '?':
        unreadable(std::string(1, c));
        return;
      case '[':
        bracket_open_ = true;
        break;
      case ']':
        if (bracket_open_) {
          unreadable("[…]");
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
        if (braces_expand()) {
          unreadable("{…,…}");
          return;
        }
        break;
      default:
        break;
    }
    word_ += text_[at_++];
    in_word_ = true;
  }

  void redirection() {
    end_word();
    const char c = text_[at_++];
    if (peek(0) == '(') return unreadable(std::string(1, c) + "(");
    if (c == '<' && peek(0) == '<') return unreadable("<<");
    while (at_ < text_.size() && std::string_view("<>&|").find(text_[at_]) != std::string_view::npos) ++at_;
    target_next_ = true;
  }

  void single_quoted() {
    const std::size_t close = text_.find('\'', at_ + 1);
    if (close == std::string_view::npos) return unreadable("'");
    word_.append(text_.substr(at_ + 1, close - at_ - 1));
    in_word_ = true;
    at_ = close + 1;
  }

  void double_quoted() {
    in_word_ = true;
    ++at_;
    while (at_ < text_.size() && !out_.unreadable) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return;
      }
      if (c == '`') return unreadable("`");
      if (c == '$') {
        expansion(true);
        continue;
      }
      if (c == '\\' && std::string_view("$`\"\\\n").find(peek()) != std::string_view::npos) {
        if (peek() != '\n') word_ += peek();
        at_ += 2;
        continue;
      }
      word_ += c;
      ++at_;
    }
    unreadable("\"");
  }

  // `$…` at the reading position.
  void expansion(bool quoted) {
    const char next = peek();
    if (next == '(') return unreadable("$(");
    if (next == '{') {
      const std::size_t close = text_.find('}', at_ + 2);
      if (close == std::string_view::npos) return unreadable("${");
      const std::string_view name = text_.substr(at_ + 2, close - at_ - 2);
      const bool plain = !name.empty() && name_start(name.front()) && std::all_of(name.begin(), name.end(), name_char);
      if (!plain) return unreadable("${" + std::string(name) + "}");
      at_ = close + 1;
      return put_value(name, quoted);
    }
    if (name_start(next)) {
      std::size_t end = at_ + 1;
      while (end < text_.size() && name_char(text_[end])) ++end;
      const std::string_view name = text_.substr(at_ + 1, end - at_ - 1);
      at_ = end;
      return put_value(name, quoted);
    }
    const bool special =
        (next >= '0' && next <= '9') || std::string_view("@*#?$!-").find(next) != std::string_view::npos;
    // `$'…'` and `$"…"` are quotes of their own, outside double quotes.
    const bool quoting = !quoted && (next == '\'' || next == '"');
    if (next != '\0' && (special || quoting)) return unreadable(std::string("$") + next);
    // A `$` followed by nothing a shell expands stands for itself.
    word_ += '$';
    in_word_ = true;
    ++at_;
  }

  void put_value(std::string_view name, bool quoted) {
    const auto value = known_(name);
    if (!value) return unreadable("$" + std::string(name));
    // Unquoted, the shell would take a pattern in the value as a glob.
    if (!quoted && value->find_first_of("*?[") != std::string::npos) return unreadable("$" + std::string(name));
    word_ += *value;
    in_word_ = true;
  }

  // A `~` at a word's start, or after `=` or `:` in an assignment.
  bool tilde_expands() const {
    if (!in_word_) return true;
    return (word_.back() == '=' || word_.back() == ':') && is_assignment(word_);
  }

  void tilde() {
    const char next = peek();
    const bool bare = next == '\0' || next == '/' || next == ':' || word_break(next);
    if (!bare) return unreadable("~user");
    const auto home = known_("HOME");
    if (!home) return unreadable("~");
    word_ += *home;
    in_word_ = true;
    ++at_;
  }

  // `{a,b}` or `{1..3}` in one word: a shell may make several words of it.
  bool braces_expand() const {
    for (std::size_t i = at_ + 1; i < text_.size() && !word_break(text_[i]); ++i) {
      if (text_[i] == '}') {
        const std::string_view inside = text_.substr(at_ + 1, i - at_ - 1);
        return inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos;
      }
    }
    return false;
  }

  void end_word() {
    if (!in_word_) return;
    if (target_next_) {
      out_.words.push_back(std::move(word_));
      target_next_ = false;
    } else {
      command_.push_back(std::move(word_));
    }
    word_.clear();
    in_word_ = false;
    bracket_open_ = false;
  }

  void end_command() {
    end_word();
    target_next_ = false;
    look_at_command(command_);
    for (auto& w : command_) out_.words.push_back(std::move(w));
    command_.clear();
  }

  // The word in a command's place decides what runs.
  void look_at_command(const std::vector<std::string>& words) {
    std::size_t i = 0;
    while (i < words.size()) {
      const std::string& w = words[i];
      if (is_assignment(w) || one_of(w, kLeading)) {
        ++i;
      } else if (base_name(w) == "env") {
        ++i;
        for (; i < words.size() && (words[i].starts_with('-') || is_assignment(words[i])); ++i) {
          const std::string& option = words[i];
          const bool short_options = !option.starts_with("--");
          if (option.starts_with("--chdir") || (short_options && option.find('C') != std::string::npos)) {
            return unreadable("env -C");
          }
          if (option.starts_with("--split-string") || (short_options && option.find('S') != std::string::npos)) {
            return unreadable("env -S");
          }
          if (option == "-u") ++i;
        }
      } else {
        break;
      }
    }
    if (i == words.size()) return;
    const std::string_view name = base_name(words[i]);
    if (one_of(name, kSteering)) return unreadable(name);
    if (one_of(name, kShells)) shell_command(words, i + 1);
  }

  // The command of `sh [options] -c command [name [args…]]`.
  void shell_command(const std::vector<std::string>& words, std::size_t i) {
    bool with_c = false;
    for (; i < words.size(); ++i) {
      const std::string& w = words[i];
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
    if (depth_ >= kMaxShellDepth) return unreadable("sh -c");
    CommandReader inner(known_, depth_ + 1);
    inner.read_text(words[i]);
    CommandReading read = std::move(inner).take();
    out_.words.insert(out_.words.end(), read.words.begin(), read.words.end());
    if (read.unreadable && !out_.unreadable) out_.unreadable = std::move(read.unreadable);
  }

  const KnownVariable& known_;
  int depth_ = 0;
  CommandReading out_;

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<std::string> command_;  // the words of the command being read
  std::string word_;
  bool in_word_ = false;
  bool target_next_ = false;   // the word being read is a redirection's file
  bool bracket_open_ = false;  // an unquoted `[` in the word being read
};

}  // namespace

CommandReading read_command(const std::vector<std::string>& argv, const KnownVariable& known) {
  CommandReader reader(known, 0);
  reader.read_argv(argv);
  return std::move(reader).take();
}

CommandReading read_shell_command(std::string_view command, const KnownVariable& known) {
  CommandReader reader(known, 0);
  reader.read_text(command);
  return std::move(reader).take();
}

}  // namespace vesk::sandbox
