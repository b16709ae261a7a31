/*
 * Compiles a glob into one token sequence per brace alternative and matches a path by running each
 * sequence as a nondeterministic automaton over the path's bytes. Parser reads the pattern once.
 * It expands `{...}` groups into a cross product of sequences and collects every bracket class
 * into one list that char_class tokens index. compile gives each sequence to a Program. A Program
 * either reduces the sequence to a simple shape kept as a string, or keeps the tokens for the
 * bit-set simulation in run. matches accepts a path when any alternative does.
 */
#include "walk/ignore_glob.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace vesk::walk {
namespace {

// Brace alternatives multiply; past this many a glob is refused rather than
// compiled into thousands of automata.
constexpr std::size_t kMaxAlternatives = 256;

// Each token is one automaton state, and one extra state after the last token accepts; star,
// any_seq and dirs_start also pass on to later states without consuming a character.
enum class TokenKind : std::uint8_t {
  literal,     // one character
  any_char,    // `?`: one character but '/'
  star,        // `*`: any run without '/'
  any_seq,     // `**` between slashes: any run at all
  char_class,  // `[...]`: one character of the class, never '/'
  // Before the `**` of `**/`: consumes nothing, leads either into the `**`
  // or past it and its '/', so that a/**/b matches a/b.
  dirs_start,
};

// ch is read only for literal tokens, and cls only for char_class tokens, where it indexes the
// class list the parser builds.
struct Token {
  TokenKind kind;
  char32_t ch = 0;
  std::uint32_t cls = 0;
};

enum NamedClass : std::uint32_t {
  alnum = 1u << 0,
  alpha = 1u << 1,
  blank = 1u << 2,
  cntrl = 1u << 3,
  digit = 1u << 4,
  graph = 1u << 5,
  lower = 1u << 6,
  print = 1u << 7,
  punct = 1u << 8,
  space = 1u << 9,
  upper = 1u << 10,
  xdigit = 1u << 11,
};

// A bracket expression: explicit members as inclusive pairs, with a single member stored as (c,
// c), plus a mask of named classes.
struct CharClass {
  bool negated = false;
  std::uint32_t named = 0;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool contains(char32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) {
      if (c >= lo && c <= hi) {
        in = true;
        break;
      }
    }
    // Named classes are tested only below 0x80, so no byte of a multi-byte character ever matches
    // one.
    if (!in && named != 0 && c < 0x80) in = (named & ascii_classes(static_cast<unsigned char>(c))) != 0;
    // Inequality acts as XOR: a negated class accepts exactly what its members reject.
    return in != negated;
  }

  // The named classes are the C locale's, as git's matcher has them, but for
  // space (below).
  static std::uint32_t ascii_classes(unsigned char c) {
    std::uint32_t bits = 0;
    const bool is_upper = c >= 'A' && c <= 'Z';
    const bool is_lower = c >= 'a' && c <= 'z';
    const bool is_digit = c >= '0' && c <= '9';
    const bool is_alpha = is_upper || is_lower;
    const bool is_graph = c > 0x20 && c < 0x7f;
    if (is_alpha || is_digit) bits |= alnum;
    if (is_alpha) bits |= alpha;
    if (c == ' ' || c == '\t') bits |= blank;
    if (c < 0x20 || c == 0x7f) bits |= cntrl;
    if (is_digit) bits |= digit;
    if (is_graph) bits |= graph;
    if (is_lower) bits |= lower;
    if (is_graph || c == ' ') bits |= print;
    if (is_graph && !is_alpha && !is_digit) bits |= punct;
    // git's space is narrower than the C locale's: no vertical tab, no form feed.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') bits |= space;
    if (is_upper) bits |= upper;
    if (is_digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= xdigit;
    return bits;
  }
};

// Git compares bytes: `?` and a class take one byte, so neither matches a
// whole multi-byte character. Following it keeps the walk's lists equal to
// git's.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t pos) {
  // Widened without sign extension, so high bytes compare as 128 to 255; every caller passes pos <
  // text.size().
  return {static_cast<unsigned char>(text[pos]), 1};
}

using Seq = std::vector<Token>;

// Single use: i_ advances as parse consumes the pattern and classes_ grows as brackets are met, so
// call parse once, then take_classes.
class Parser {
 public:
  Parser(std::string_view pattern, GlobSyntax syntax) : p_(pattern), syntax_(syntax) {}

  std::expected<std::vector<Seq>, std::string> parse() {
    auto seqs = parse_seq(false);
    if (!seqs) return seqs;
    if (i_ != p_.size()) return std::unexpected(std::string("unexpected ','"));
    return seqs;
  }

  std::vector<CharClass> take_classes() { return std::move(classes_); }

 private:
  bool boundary_before(std::size_t at, bool in_group) const {
    if (at == 0) return true;
    const char c = p_[at - 1];
    return c == '/' || (in_group && (c == '{' || c == ','));
  }

  // True when the stars ending before `at` close a segment: at the end, before '/' or an escaped
  // "\/", or inside braces before ',' or '}'.
  bool boundary_after(std::size_t at, bool in_group) const {
    if (at >= p_.size()) return true;
    const char c = p_[at];
    if (c == '/') return true;
    if (c == '\\' && at + 1 < p_.size() && p_[at + 1] == '/') return true;
    return in_group && (c == ',' || c == '}');
  }

  // Reads up to the end or, inside a group, up to the ',' or '}' that ends this alternative,
  // leaving i_ on it; out starts as one empty sequence.
  std::expected<std::vector<Seq>, std::string> parse_seq(bool in_group) {
    std::vector<Seq> out(1);
    auto append = [&](const Token& t) {
      for (auto& seq : out) {
        // Runs of stars collapse: "a**b" is "a*b", and one state is enough.
        if (t.kind == TokenKind::star && !seq.empty() && seq.back().kind == TokenKind::star) continue;
        seq.push_back(t);
      }
    };
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (in_group && (c == ',' || c == '}')) break;
      if (c == '{' && syntax_.braces) {
        ++i_;
        std::vector<Seq> group;
        while (true) {
          auto alt = parse_seq(true);
          if (!alt) return alt;
          for (auto& seq : *alt) group.push_back(std::move(seq));
          if (i_ >= p_.size()) return std::unexpected(std::string("unclosed alternative group"));
          if (p_[i_++] == '}') break;
        }
        // Cross product of the sequences so far with every alternative. Example: "{a,b}{c,d}"
        // first gives [a, b], then [ac, ad, bc, bd].
        std::vector<Seq> product;
        for (const auto& head : out) {
          for (const auto& tail : group) {
            // Because out carries over between groups, the cap bounds the running total, and a
            // pattern whose groups multiply past 256 fails.
            if (product.size() == kMaxAlternatives) {
              return std::unexpected(std::string("too many alternatives"));
            }
            Seq joined = head;
            joined.insert(joined.end(), tail.begin(), tail.end());
            product.push_back(std::move(joined));
          }
        }
        out = std::move(product);
        continue;
      }
      if (c == '*') {
        std::size_t run = 0;
        const std::size_t start = i_;
        while (i_ < p_.size() && p_[i_] == '*') ++i_, ++run;
        if (run >= 2 && boundary_before(start, in_group) && boundary_after(i_, in_group)) {
          // Only a plain "**/" may span no directory at all: git lets "**\/"
          // span directories but requires the '/' after them.
          if (i_ < p_.size() && p_[i_] == '/') append(Token{TokenKind::dirs_start});
          append(Token{TokenKind::any_seq});
        } else {
          append(Token{TokenKind::star});
        }
        continue;
      }
      if (c == '?') {
        ++i_;
        append(Token{TokenKind::any_char});
        continue;
      }
      if (c == '[') {
        auto cls = parse_class();
        if (!cls) return std::unexpected(std::move(cls.error()));
        Token t{TokenKind::char_class};
        t.cls = static_cast<std::uint32_t>(classes_.size());
        classes_.push_back(std::move(*cls));
        append(t);
        continue;
      }
      // The next byte becomes a literal whatever it is, including '*', '[', '{' or '/'.
      if (c == '\\') {
        ++i_;
        if (i_ >= p_.size()) return std::unexpected(std::string("dangling backslash"));
      }
      auto [ch, len] = char_at(p_, i_);
      i_ += len;
      Token t{TokenKind::literal};
      t.ch = ch;
      append(t);
    }
    return out;
  }

  // At '['. Follows git's reading: the first member may be ']', '-' at either
  // end is itself, "[:name:]" inside names a C-locale class, and a range's
  // first member counts on its own too (so "[p-:]", a range that runs
  // backwards, still matches 'p').
  std::expected<CharClass, std::string> parse_class() {
    const auto unclosed = [] { return std::unexpected(std::string("unclosed character class")); };
    CharClass cls;
    ++i_;
    if (i_ < p_.size() && (p_[i_] == '!' || p_[i_] == '^')) {
      cls.negated = true;
      ++i_;
    }
    std::optional<char32_t> prev;  // a member that may start a range
    bool first = true;
    while (true) {
      if (i_ >= p_.size()) return unclosed();
      const char c = p_[i_];
      // A ']' right after '[' or the negation sign is a member: "[]a]" holds ']' and 'a'.
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (c == '\\') {
        ++i_;
        if (i_ >= p_.size()) return unclosed();
        auto [ch, len] = char_at(p_, i_);
        i_ += len;
        cls.ranges.emplace_back(ch, ch);
        prev = ch;
        continue;
      }
      // A '-' opens a range only after a plain member and before something other than ']';
      // otherwise, as in "[a-]", it falls through as a member.
      if (c == '-' && prev && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        if (p_[i_] == '\\') {
          ++i_;
          if (i_ >= p_.size()) return unclosed();
        }
        auto [hi, len] = char_at(p_, i_);
        i_ += len;
        // The member that opened the range stays in the class on its own.
        const char32_t lo = cls.ranges.back().first;
        // If hi is below lo, the pair is empty and only lo matches: "[z-a]" matches just 'z'.
        cls.ranges.emplace_back(lo, hi);
        // A range end cannot open another range, so "[a-c-e]" holds a to c, '-' and 'e'.
        prev.reset();
        continue;
      }
      // The first ']' after "[:" must follow a ':' for a named class; a named class also cannot
      // start a range, so "[[:digit:]-z]" holds digits, '-' and 'z'.
      if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        const std::size_t name_start = i_ + 2;
        const std::size_t close = p_.find(']', name_start);
        if (close == std::string_view::npos) return unclosed();
        if (close > name_start && p_[close - 1] == ':') {
          const std::string_view name = p_.substr(name_start, close - 1 - name_start);
          const std::uint32_t bit = named_class(name);
          if (bit == 0) return std::unexpected(fmt::format("unknown character class `[:{}:]`", name));
          cls.named |= bit;
          i_ = close + 1;
          prev.reset();
          continue;
        }
        // No ":]": the '[' is an ordinary member.
      }
      auto [ch, len] = char_at(p_, i_);
      i_ += len;
      cls.ranges.emplace_back(ch, ch);
      prev = ch;
    }
    return cls;
  }

  static std::uint32_t named_class(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 12> kNames{{
        {"alnum", alnum},
        {"alpha", alpha},
        {"blank", blank},
        {"cntrl", cntrl},
        {"digit", digit},
        {"graph", graph},
        {"lower", lower},
        {"print", print},
        {"punct", punct},
        {"space", space},
        {"upper", upper},
        {"xdigit", xdigit},
    }};
    for (const auto& [n, bit] : kNames) {
      if (n == name) return bit;
    }
    return 0;
  }

  std::string_view p_;
  GlobSyntax syntax_;
  std::size_t i_ = 0;
  std::vector<CharClass> classes_;
};

}  // namespace

// Matches one brace alternative; after choose_shape, tokens is non-empty only for the automaton
// shape, and classes is filled only when some token is a char_class.
struct IgnoreGlob::Program {
  // Most ignore patterns are a name, "*.ext" or "prefix*": those skip the automaton.
  enum class Shape : std::uint8_t { automaton, literal, suffix, prefix, no_slash, anything };

  Shape shape = Shape::automaton;
  std::string literal;
  std::vector<Token> tokens;
  std::vector<CharClass> classes;

  void choose_shape() {
    const auto is_lit = [](const Token& t) { return t.kind == TokenKind::literal; };
    const auto lit_text = [&](auto first, auto last) {
      std::string s;
      for (auto it = first; it != last; ++it) s.push_back(static_cast<char>(it->ch));
      return s;
    };
    const auto n = tokens.size();
    // An empty sequence, such as the empty alternative of "{a,}", ends here as the literal "", so
    // the later branches can read tokens[0].
    if (std::all_of(tokens.begin(), tokens.end(), is_lit)) {
      shape = Shape::literal;
      literal = lit_text(tokens.begin(), tokens.end());
    } else if (n == 1 && tokens[0].kind == TokenKind::any_seq) {
      shape = Shape::anything;
    } else if (n == 1 && tokens[0].kind == TokenKind::star) {
      shape = Shape::no_slash;
    } else if (tokens[0].kind == TokenKind::star && std::all_of(tokens.begin() + 1, tokens.end(), is_lit)) {
      shape = Shape::suffix;
      literal = lit_text(tokens.begin() + 1, tokens.end());
    } else if (tokens[n - 1].kind == TokenKind::star && std::all_of(tokens.begin(), tokens.end() - 1, is_lit)) {
      shape = Shape::prefix;
      literal = lit_text(tokens.begin(), tokens.end() - 1);
    }
    if (shape != Shape::automaton) tokens.clear();
  }

  bool run(std::string_view text) const {
    switch (shape) {
      case Shape::literal:
        return text == literal;
      case Shape::anything:
        return true;
      case Shape::no_slash:
        return text.find('/') == std::string_view::npos;
      case Shape::suffix:
        // The text before the suffix stands for the star: "*.o" accepts "a.o" and ".o" but not
        // "x/a.o".
        return text.size() >= literal.size() && text.ends_with(literal) &&
               text.substr(0, text.size() - literal.size()).find('/') == std::string_view::npos;
      case Shape::prefix:
        return text.starts_with(literal) && text.substr(literal.size()).find('/') == std::string_view::npos;
      case Shape::automaton:
        break;
    }
    // One bit per state, 0 to tokens.size(). Example: 70 tokens need 71 bits, which is two words.
    const std::size_t words = (tokens.size() + 1 + 63) / 64;
    // Two 8-word sets fit on the stack, enough for up to 511 tokens; longer programs move to the
    // heap.
    std::array<std::uint64_t, 16> fixed{};
    std::vector<std::uint64_t> heap;
    std::uint64_t* cur = fixed.data();
    std::uint64_t* next = fixed.data() + 8;
    if (words > 8) {
      heap.assign(2 * words, 0);
      cur = heap.data();
      next = heap.data() + words;
    }
    cur[0] = 1;
    close_over(cur);
    for (std::size_t pos = 0; pos < text.size();) {
      auto [c, len] = char_at(text, pos);
      pos += len;
      // Returns as soon as no state survives, so a mismatch early in the text ends the scan.
      if (!step(cur, next, words, c)) return false;
      std::swap(cur, next);
    }
    const std::size_t accept = tokens.size();
    return (cur[accept / 64] >> (accept % 64)) & 1;
  }

 private:
  static bool has(const std::uint64_t* set, std::size_t i) { return (set[i / 64] >> (i % 64)) & 1; }
  static void put(std::uint64_t* set, std::size_t i) { set[i / 64] |= std::uint64_t{1} << (i % 64); }

  // Adds the states reachable without consuming a character; they only ever
  // lie ahead, so one forward pass is enough.
  void close_over(std::uint64_t* set) const {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (!has(set, i)) continue;
      const Token& t = tokens[i];
      if (t.kind == TokenKind::star || t.kind == TokenKind::any_seq) put(set, i + 1);
      if (t.kind == TokenKind::dirs_start) {
        put(set, i + 1);
        put(set, i + 3);
      }
    }
  }

  bool step(const std::uint64_t* cur, std::uint64_t* next, std::size_t words, char32_t c) const {
    std::fill(next, next + words, 0);
    bool any = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (!has(cur, i)) continue;
      const Token& t = tokens[i];
      switch (t.kind) {
        case TokenKind::literal:
          if (t.ch == c) put(next, i + 1), any = true;
          break;
        case TokenKind::any_char:
          if (c != '/') put(next, i + 1), any = true;
          break;
        case TokenKind::char_class:
          // Even a negated class such as "[!a]" never matches '/'.
          if (c != '/' && classes[t.cls].contains(c)) put(next, i + 1), any = true;
          break;
        case TokenKind::star:
          if (c != '/') put(next, i), any = true;
          break;
        case TokenKind::any_seq:
          put(next, i), any = true;
          break;
        case TokenKind::dirs_start:
          break;
      }
    }
    if (any) close_over(next);
    return any;
  }
};

// Defined here because copying and destroying alternatives_ needs Program complete.
IgnoreGlob::IgnoreGlob() = default;
IgnoreGlob::IgnoreGlob(const IgnoreGlob&) = default;
IgnoreGlob::IgnoreGlob(IgnoreGlob&&) noexcept = default;
IgnoreGlob& IgnoreGlob::operator=(const IgnoreGlob&) = default;
IgnoreGlob& IgnoreGlob::operator=(IgnoreGlob&&) noexcept = default;
IgnoreGlob::~IgnoreGlob() = default;

std::expected<IgnoreGlob, std::string> IgnoreGlob::compile(std::string_view pattern, GlobSyntax syntax) {
  Parser parser(pattern, syntax);
  auto seqs = parser.parse();
  if (!seqs) return std::unexpected(std::move(seqs.error()));
  const auto classes = parser.take_classes();
  IgnoreGlob glob;
  for (auto& seq : *seqs) {
    Program program;
    program.tokens = std::move(seq);
    if (std::any_of(program.tokens.begin(), program.tokens.end(),
                    [](const Token& t) { return t.kind == TokenKind::char_class; })) {
      // The whole list is copied because cls indices count across the full pattern, not per
      // alternative.
      program.classes = classes;
    }
    program.choose_shape();
    glob.alternatives_.push_back(std::move(program));
  }
  return glob;
}

// A default-constructed glob has no alternatives and matches nothing.
bool IgnoreGlob::matches(std::string_view path) const {
  for (const auto& program : alternatives_) {
    if (program.run(path)) return true;
  }
  return false;
}

}  // namespace vesk::walk
