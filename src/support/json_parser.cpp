// parse(): JSON text to a Node tree in one pass over the bytes.
//
// The hot paths (plain strings, short numbers, literals) only decide that the
// text is right; as soon as something is wrong, the token is read again by the
// careful lexer below, which alone decides what the fault is called and where
// it is. Keeping the two apart lets the fast paths stay simple without every
// shortcut having to reproduce the messages.
#include <sys/mman.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/hex.hpp"
#include "support/json_node.hpp"

namespace vesk::support::json {

namespace {

// Bytes a string may hold as they are: printable ASCII other than `"` and `\`.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at `p`, or the index of its first
// bad byte negated (so -1 means the lead byte itself). A byte past `end` is bad.
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  int length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (p + i >= end || p[i] < low || p[i] > high) return -(i + 1);
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Where a token was met, which decides how a token that does not belong is named.
enum class Context : std::uint8_t { value, key, separator, object, array, trailing };

const char* misplaced_message(Context context) {
  switch (context) {
    case Context::value:
      return "expected value";
    case Context::key:
      return "key must be a string";
    case Context::separator:
      return "expected `:`";
    case Context::object:
      return "expected `,` or `}`";
    case Context::array:
      return "expected `,` or `]`";
    case Context::trailing:
      return "trailing characters";
  }
  return "expected value";
}

// Strings longer than this are sized before they are decoded.
constexpr std::size_t kReserveFrom = 4096;
// A text of megabytes is written into fresh memory, a page fault for every
// small page it covers: larger pages are asked for where the system has them.
constexpr std::size_t kLargePagesFrom = std::size_t{4} << 20;

void ask_for_large_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
  if (from < to) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

constexpr const char* kEofInString = "EOF while parsing a string";
constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kBadUtf8 = "invalid unicode code point";
constexpr const char* kSurrogate = "lone surrogate in hex escape";
constexpr const char* kEscape = "invalid escape";
constexpr const char* kNumber = "invalid number";

// What the careful lexer found at a token's start.
struct Lexed {
  enum class Kind : std::uint8_t { end_of_text, token, fault, stray } kind;
  // token: the offset just past it; fault and stray: the offset just past the
  // byte at fault (one past the text when the text ended).
  std::size_t position;
  const char* fault = nullptr;  // the fault's own message
};

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Read<Node> run() {
    Node root;
    skip_space();
    if (!value(root, 0)) return std::unexpected(std::move(*error_));
    skip_space();
    if (p_ != end_) {
      fail(Context::trailing, p_);
      return std::unexpected(std::move(*error_));
    }
    return root;
  }

 private:
  std::size_t at(const char* p) const { return static_cast<std::size_t>(p - begin_); }
  // The offset just past the byte at `p`, where a fault found there is placed.
  std::size_t past(const char* p) const { return at(p) + 1; }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  bool value(Node& out, std::size_t depth) {
    if (p_ == end_) return fail(Context::value, p_);
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        const char* start = p_;
        std::string text;
        if (!string(text)) return fail(Context::value, start);
        out = Node::string(std::move(text));
        break;
      }
      case 't':
        if (!literal("true")) return fail(Context::value, p_);
        out = Node::boolean(true);
        break;
      case 'f':
        if (!literal("false")) return fail(Context::value, p_);
        out = Node::boolean(false);
        break;
      case 'n':
        if (!literal("null")) return fail(Context::value, p_);
        out = Node();
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number(out);
      default:
        return fail(Context::value, p_);
    }
    out.set_offset(at(p_));
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool open(std::size_t depth) {
    if (depth >= kMaxDepth) {
      error_ = ReadError("recursion limit exceeded", past(p_));
      return false;
    }
    ++p_;
    skip_space();
    return true;
  }

  bool array(Node& out, std::size_t depth) {
    if (!open(depth)) return false;
    out = Node::array();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      while (true) {
        // The element is built in place: nothing else is added to `out` until it is done.
        if (!value(out.push_back(Node()), depth + 1)) return false;
        skip_space();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          skip_space();
          continue;
        }
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          break;
        }
        return fail(Context::array, p_);
      }
    }
    out.set_offset(at(p_));
    return true;
  }

  bool object(Node& out, std::size_t depth) {
    if (!open(depth)) return false;
    out = Node::object();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      while (true) {
        if (p_ == end_ || *p_ != '"') return fail(Context::key, p_);
        const char* start = p_;
        std::string key;
        if (!string(key)) return fail(Context::key, start);
        skip_space();
        if (p_ == end_ || *p_ != ':') return fail(Context::separator, p_);
        ++p_;
        skip_space();
        if (!value(out.add_member(std::move(key), Node()), depth + 1)) return false;
        skip_space();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          skip_space();
          continue;
        }
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          break;
        }
        return fail(Context::object, p_);
      }
    }
    out.set_offset(at(p_));
    return true;
  }

  // Decodes the string whose opening quote is at p_ and moves past it; false
  // (with p_ anywhere) when it is not well formed.
  bool string(std::string& out) {
    const char* s = p_ + 1;
    const char* run = s;
    // A long text gets its room at once rather than by doubling. Decoding
    // only shrinks text, so the bytes up to the next quote (the closing one,
    // unless an escaped one comes first) never ask for too much.
    if (const void* quote = std::memchr(s, '"', static_cast<std::size_t>(end_ - s))) {
      const auto span = static_cast<std::size_t>(static_cast<const char*>(quote) - s);
      if (span > kReserveFrom) {
        out.reserve(span);
        if (span >= kLargePagesFrom) ask_for_large_pages(out.data(), out.capacity());
      }
    }
    while (true) {
      while (s != end_ && kPlain[static_cast<unsigned char>(*s)]) ++s;
      if (s == end_) return false;
      const auto c = static_cast<unsigned char>(*s);
      if (c == '"') {
        out.append(run, static_cast<std::size_t>(s - run));
        p_ = s + 1;
        return true;
      }
      if (c == '\\') {
        out.append(run, static_cast<std::size_t>(s - run));
        if (!escape(s, out)) return false;
        run = s;
        continue;
      }
      if (c < 0x20) return false;
      const int length = utf8_sequence(reinterpret_cast<const unsigned char*>(s),
                                       reinterpret_cast<const unsigned char*>(end_));
      if (length < 0) return false;
      s += length;
    }
  }

  // Decodes the escape at `s` (a backslash) onto `out` and moves `s` past it.
  bool escape(const char*& s, std::string& out) {
    if (end_ - s < 2) return false;
    const char kind = s[1];
    s += 2;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        out += kind;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const int first = hex4(s);
    if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
    s += 4;
    std::uint32_t cp = static_cast<std::uint32_t>(first);
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (end_ - s < 2 || s[0] != '\\' || s[1] != 'u') return false;
      const int second = hex4(s + 2);
      if (second < 0xDC00 || second > 0xDFFF) return false;
      s += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // The four hex digits at `s`, or -1.
  int hex4(const char* s) const {
    if (end_ - s < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex::digit_value(s[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  bool number(Node& out) {
    const char* start = p_;
    const char* s = p_;
    const bool negative = *s == '-';
    if (negative) ++s;
    if (s == end_ || !is_digit(*s)) return fail(Context::value, start);
    if (*s == '0') {
      ++s;
    } else {
      while (s != end_ && is_digit(*s)) ++s;
    }
    bool integral = true;
    if (s != end_ && *s == '.') {
      integral = false;
      ++s;
      if (s == end_ || !is_digit(*s)) return fail(Context::value, start);
      while (s != end_ && is_digit(*s)) ++s;
    }
    if (s != end_ && (*s == 'e' || *s == 'E')) {
      integral = false;
      ++s;
      if (s != end_ && (*s == '+' || *s == '-')) ++s;
      if (s == end_ || !is_digit(*s)) return fail(Context::value, start);
      while (s != end_ && is_digit(*s)) ++s;
    }
    p_ = s;

    if (integral && !negative) {
      std::uint64_t u = 0;
      if (std::from_chars(start, s, u).ec == std::errc()) {
        out = Node::number_unsigned(u);
        out.set_offset(at(s));
        return true;
      }
    } else if (integral) {
      std::int64_t i = 0;
      if (std::from_chars(start, s, i).ec == std::errc()) {
        // "-0" is not a count: it keeps its sign as a float.
        out = i == 0 ? Node::number_float(-0.0) : Node::number_integer(i);
        out.set_offset(at(s));
        return true;
      }
    }
    // Integers too large for 64 bits are read as floats too.
    double d = 0;
    auto parsed = std::from_chars(start, s, d);
    if (parsed.ec == std::errc::result_out_of_range) {
      // Underflow still reads (as zero or a subnormal); only overflow is refused.
      std::string copy(start, s);
      d = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(d)) {
      error_ = ReadError("number out of range", at(s));
      return false;
    }
    out = Node::number_float(d);
    out.set_offset(at(s));
    return true;
  }

  // ---- faults ----

  // Names what is wrong with the token at `p`, met in `context`.
  bool fail(Context context, const char* p) {
    const Lexed lexed = lex(p);
    switch (lexed.kind) {
      case Lexed::Kind::end_of_text:
        error_ = ReadError("EOF while parsing a value", lexed.position);
        break;
      case Lexed::Kind::fault:
        if (context == Context::trailing && lexed.fault != kEofInString) {
          error_ = ReadError(misplaced_message(context), lexed.position);
        } else {
          error_ = ReadError(lexed.fault, lexed.position);
        }
        break;
      case Lexed::Kind::token:
      case Lexed::Kind::stray:
        error_ = ReadError(misplaced_message(context), lexed.position);
        break;
    }
    return false;
  }

  Lexed lex(const char* p) const {
    if (p == end_) return {Lexed::Kind::end_of_text, past(p)};
    if (p == begin_ && static_cast<unsigned char>(*p) == 0xEF) {
      // The start of a byte order mark (a whole one is refused before parsing).
      const bool second = p + 1 != end_ && static_cast<unsigned char>(p[1]) == 0xBB;
      return {Lexed::Kind::stray, past(p + (second ? 2 : 1))};
    }
    switch (*p) {
      case '[':
      case ']':
      case '{':
      case '}':
      case ':':
      case ',':
        return {Lexed::Kind::token, past(p)};
      case 't':
        return lex_literal(p, "true");
      case 'f':
        return lex_literal(p, "false");
      case 'n':
        return lex_literal(p, "null");
      case '"':
        return lex_string(p);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return lex_number(p);
      default:
        return {Lexed::Kind::stray, past(p)};
    }
  }

  Lexed lex_literal(const char* p, std::string_view word) const {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (p + i == end_ || p[i] != word[i]) return {Lexed::Kind::stray, past(p + i)};
    }
    return {Lexed::Kind::token, at(p + word.size())};
  }

  Lexed lex_string(const char* p) const {
    auto fault = [&](const char* where, const char* message) {
      return Lexed{Lexed::Kind::fault, past(where), message};
    };
    const char* s = p + 1;
    while (true) {
      if (s == end_) return fault(s, kEofInString);
      const auto c = static_cast<unsigned char>(*s);
      if (c == '"') return {Lexed::Kind::token, past(s)};
      if (c < 0x20) return fault(s, kControl);
      if (c >= 0x80) {
        const int length = utf8_sequence(reinterpret_cast<const unsigned char*>(s),
                                         reinterpret_cast<const unsigned char*>(end_));
        if (length < 0) return fault(s + (-length - 1), kBadUtf8);
        s += length;
        continue;
      }
      if (c != '\\') {
        ++s;
        continue;
      }
      ++s;
      if (s == end_) return fault(s, kEscape);
      if (*s != 'u') {
        if (std::string_view("\"\\/bfnrt").find(*s) == std::string_view::npos) return fault(s, kEscape);
        ++s;
        continue;
      }
      // \uXXXX, and a high surrogate's partner
      for (int i = 1; i <= 4; ++i) {
        if (s + i == end_ || hex::digit_value(s[i]) < 0) return fault(s + i, kEscape);
      }
      const int first = hex4(s + 1);
      s += 4;  // on the last digit
      if (first >= 0xDC00 && first <= 0xDFFF) return fault(s, kSurrogate);
      if (first >= 0xD800 && first <= 0xDBFF) {
        if (s + 1 == end_ || s[1] != '\\') return fault(s + 1, kSurrogate);
        if (s + 2 == end_ || s[2] != 'u') return fault(s + 2, kSurrogate);
        s += 2;
        for (int i = 1; i <= 4; ++i) {
          if (s + i == end_ || hex::digit_value(s[i]) < 0) return fault(s + i, kEscape);
        }
        const int second = hex4(s + 1);
        s += 4;
        if (second < 0xDC00 || second > 0xDFFF) return fault(s, kSurrogate);
      }
      ++s;
    }
  }

  Lexed lex_number(const char* p) const {
    auto fault = [&](const char* where) { return Lexed{Lexed::Kind::fault, past(where), kNumber}; };
    auto digit_at = [&](const char* s) { return s != end_ && is_digit(*s); };
    const char* s = p;
    if (*s == '-') ++s;
    if (!digit_at(s)) return fault(s);
    if (*s == '0') {
      ++s;
    } else {
      while (digit_at(s)) ++s;
    }
    if (s != end_ && *s == '.') {
      ++s;
      if (!digit_at(s)) return fault(s);
      while (digit_at(s)) ++s;
    }
    if (s != end_ && (*s == 'e' || *s == 'E')) {
      ++s;
      if (s != end_ && (*s == '+' || *s == '-')) ++s;
      if (!digit_at(s)) return fault(s);
      while (digit_at(s)) ++s;
    }
    return {Lexed::Kind::token, at(s)};
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::optional<ReadError> error_;
};

}  // namespace

Read<Node> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    // JSON text may not start with a byte order mark.
    return std::unexpected(ReadError("expected value", 1).locate(text));
  }
  auto node = Parser(text).run();
  if (!node) return std::unexpected(std::move(node.error().locate(text)));
  return node;
}

}  // namespace vesk::support::json
