/*
 * Reads TOML scalars from a Cursor over the source text: single- and multi-line strings with
 * escape decoding, integers and floats, booleans, and the four date-time forms. scan_scalar
 * chooses by lookahead: true or false, then four digits and a dash or two digits and a colon for a
 * date-time, otherwise a sign, digit, inf or nan for a number. scan_string takes the multi-line
 * form only when the caller allows it and three quotes stand at the cursor. Each scanner advances
 * c.pos past what it consumed and, on bad input, records an error through Cursor::fail and returns
 * false or nullopt.
 */
#include "config/toml_scan.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "support/hex.hpp"
#include "support/utf8.hpp"

namespace vesk::config::toml::detail {

namespace {

// Tab is the one C0 control byte allowed in strings, and DEL also counts as a control; bytes 0x80
// and above pass, so UTF-8 multibyte text is copied byte by byte.
bool is_control(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7F; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Any radix other than 2, 8 or 16 falls to the decimal case.
bool is_radix_digit(char ch, int radix) {
  switch (radix) {
    case 2:
      return ch == '0' || ch == '1';
    case 8:
      return ch >= '0' && ch <= '7';
    case 16:
      return support::hex::is_digit(ch);
    default:
      return is_digit(ch);
  }
}

// ---- strings ----------------------------------------------------------------------------

// The escape at the cursor (on the backslash) of a basic string.
bool scan_escape(Cursor& c, std::string& out) {
  // start marks the backslash, so every error span covers the whole escape; peek(1) is the letter
  // after it, or '\0' at end of input, which lands in the default case.
  const std::size_t start = c.pos;
  const char kind = c.peek(1);
  std::size_t hex_digits = 0;
  switch (kind) {
    case 'b': out += '\b'; break;
    case 't': out += '\t'; break;
    case 'n': out += '\n'; break;
    case 'f': out += '\f'; break;
    case 'r': out += '\r'; break;
    case 'e': out += '\x1B'; break;
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case 'x': hex_digits = 2; break;
    case 'u': hex_digits = 4; break;
    case 'U': hex_digits = 8; break;
    default:
      // The span is clipped to the source end when the backslash is the last byte.
      return c.fail("invalid escape sequence", Span{start, std::min(start + 2, c.src.size())});
  }
  // Skips the backslash and letter together; for hex escapes the digits now stand at c.pos.
  c.pos += 2;
  if (hex_digits == 0) return true;
  std::uint32_t code = 0;
  // Reads exactly the fixed count of digits; hex digits after them are ordinary text, e.g. \x41F
  // gives 'A' followed by 'F'.
  for (std::size_t i = 0; i < hex_digits; ++i) {
    const char ch = c.peek();
    if (!is_radix_digit(ch, 16)) return c.fail("invalid escape sequence", Span{start, c.pos});
    // Eight digits reach at most 0xFFFFFFFF, which still fits uint32_t, so nothing wraps before
    // the range check.
    code = code * 16 + static_cast<std::uint32_t>(support::hex::digit_value(ch));
    ++c.pos;
  }
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return c.fail("invalid unicode escape: not a scalar value", Span{start, c.pos});
  }
  support::utf8::append(out, static_cast<char32_t>(code));
  return true;
}

// After a backslash in a multi-line basic string: when only white space stands
// between it and the end of the line, skips all white space and line breaks.
bool skip_line_ending_backslash(Cursor& c) {
  // j looks past the backslash without moving the cursor, so a false result leaves c.pos on the
  // backslash for scan_escape.
  std::size_t j = c.pos + 1;
  while (j < c.src.size() && (c.src[j] == ' ' || c.src[j] == '\t')) ++j;
  // A lone '\r' does not count as a line break here.
  const bool newline = j < c.src.size() && (c.src[j] == '\n' || c.src.substr(j).starts_with("\r\n"));
  if (!newline) return false;
  c.pos = j;
  // Blank lines are swallowed too; a '\r' not followed by '\n' stops the loop and is then rejected
  // by scan_multiline as a control character.
  while (!c.at_end()) {
    const char ch = c.peek();
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      ++c.pos;
    } else if (c.starts_with("\r\n")) {
      c.pos += 2;
    } else {
      break;
    }
  }
  return true;
}

// Consumes one LF or CRLF at the cursor and reports whether it did; anything else, a lone CR
// included, is left in place.
bool skip_newline(Cursor& c) {
  if (c.peek() == '\n') {
    ++c.pos;
    return true;
  }
  if (c.starts_with("\r\n")) {
    c.pos += 2;
    return true;
  }
  return false;
}

// The cursor is on the first of three quotes; the single-quote (literal) form takes no escapes and
// no line-ending backslash.
std::optional<std::string> scan_multiline(Cursor& c, char quote) {
  const std::size_t start = c.pos;
  const bool basic = quote == '"';
  c.pos += 3;
  skip_newline(c);  // a line break right after the opening quotes is not part of the text
  std::string out;
  while (true) {
    if (c.at_end()) {
      c.fail("unterminated string", Span{start, c.pos});
      return std::nullopt;
    }
    const char ch = c.peek();
    if (ch == quote) {
      std::size_t run = 0;
      while (c.peek(run) == quote) ++run;
      // The whole run of quotes is counted: up to two quotes before the closing three belong to
      // the text, so five quotes add two quote characters and end the string, while six or more
      // fail.
      if (run >= 3) {
        if (run > 5) {
          c.fail("too many quotes at the end of a string", Span{c.pos, c.pos + run});
          return std::nullopt;
        }
        out.append(run - 3, quote);
        c.pos += run;
        return out;
      }
      // One or two quotes are plain text and scanning goes on after them.
      out.append(run, quote);
      c.pos += run;
    } else if (basic && ch == '\\') {
      // A backslash ending its line drops the break and following white space; any other backslash
      // starts an escape.
      if (skip_line_ending_backslash(c)) continue;
      if (!scan_escape(c, out)) return std::nullopt;
    } else if (ch == '\n') {
      out += '\n';
      ++c.pos;
    } else if (c.starts_with("\r\n")) {
      // Line breaks read as "\n" whatever the file uses.
      out += '\n';
      c.pos += 2;
    } else if (is_control(static_cast<unsigned char>(ch))) {
      c.fail_here("control character in string");
      return std::nullopt;
    } else {
      out += ch;
      ++c.pos;
    }
  }
}

// Unlike the multi-line form, a line break or end of input before the closing quote fails, with
// the span starting at the opening quote.
std::optional<std::string> scan_single_line(Cursor& c, char quote) {
  const std::size_t start = c.pos;
  const bool basic = quote == '"';
  ++c.pos;
  std::string out;
  while (true) {
    if (c.at_end() || c.peek() == '\n' || c.starts_with("\r\n")) {
      c.fail("unterminated string", Span{start, c.pos});
      return std::nullopt;
    }
    const char ch = c.peek();
    if (ch == quote) {
      ++c.pos;
      return out;
    }
    if (basic && ch == '\\') {
      if (!scan_escape(c, out)) return std::nullopt;
    } else if (is_control(static_cast<unsigned char>(ch))) {
      c.fail_here("control character in string");
      return std::nullopt;
    } else {
      out += ch;
      ++c.pos;
    }
  }
}

// ---- numbers ----------------------------------------------------------------------------------

// Digits of one radix with single underscores between them, appended without
// the underscores.
bool scan_digits(Cursor& c, int radix, std::string& out, std::size_t start) {
  // start is where the whole literal begins, so the error span runs from there through the
  // offending character; an empty digit run, as after '0x' or in '1.', fails here.
  if (!is_radix_digit(c.peek(), radix)) return c.fail("invalid number", Span{start, c.pos + 1});
  while (true) {
    out += c.peek();
    ++c.pos;
    // An underscore needs a digit of the same radix right after it, so '1__2' and a trailing '1_'
    // fail while '1_000' appends '1000'.
    if (c.peek() == '_') {
      if (!is_radix_digit(c.peek(1), radix)) {
        return c.fail("invalid number: an underscore must stand between digits",
                      Span{c.pos, c.pos + 1});
      }
      ++c.pos;
    } else if (!is_radix_digit(c.peek(), radix)) {
      return true;
    }
  }
}

// Created once on first use and kept for the life of the process; strtod_l with it reads '.' as
// the decimal point whatever the global locale.
locale_t c_locale() {
  // strtod follows LC_NUMERIC; a TOML float never does.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Called only when 'inf' or 'nan' stands at the cursor, so exactly three characters are taken; a
// leading '-' negates the value, giving -inf for '-inf'.
std::optional<Value> special_float(Cursor& c, std::size_t start, bool negative) {
  const bool inf = c.starts_with("inf");
  c.pos += 3;
  double value = inf ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  if (negative) value = -value;
  return Value::floating(Float{.value = value, .overflowed = false}, Span{start, c.pos});
}

// A sign is noted first; then 0x/0o/0b prefixes make an unsigned radix integer, and decimal digits
// make an integer unless a fraction or exponent follows.
std::optional<Value> scan_number(Cursor& c) {
  const std::size_t start = c.pos;
  bool negative = false;
  bool sign = false;
  if (c.peek() == '+' || c.peek() == '-') {
    sign = true;
    negative = c.peek() == '-';
    ++c.pos;
  }
  if (c.starts_with("inf") || c.starts_with("nan")) return special_float(c, start, negative);

  // Integer keeps its digits as text with their radix, so no literal can overflow while scanning;
  // conversion happens later through Integer's methods.
  Integer integer{.negative = negative, .digits = {}, .radix = 10};
  if (c.peek() == '0' && (c.peek(1) == 'x' || c.peek(1) == 'o' || c.peek(1) == 'b')) {
    if (sign) {
      c.fail("invalid number: a sign is not allowed before 0x, 0o or 0b", Span{start, c.pos + 2});
      return std::nullopt;
    }
    // For example '0o755' gives radix 8 and digits '755'.
    integer.radix = c.peek(1) == 'x' ? 16 : c.peek(1) == 'o' ? 8 : 2;
    c.pos += 2;
    if (!scan_digits(c, integer.radix, integer.digits, start)) return std::nullopt;
    return Value::integer(std::move(integer), Span{start, c.pos});
  }

  std::string text;  // the literal without underscores, for strtod
  if (negative) text += '-';
  // A lone zero is allowed, but '01' and '0_1' are rejected; '0.5' and '0e1' go on as floats.
  if (c.peek() == '0') {
    ++c.pos;
    integer.digits.push_back('0');
    if (is_digit(c.peek()) || c.peek() == '_') {
      c.fail("invalid number: leading zeros are not allowed", Span{start, c.pos + 1});
      return std::nullopt;
    }
  } else if (!scan_digits(c, 10, integer.digits, start)) {
    return std::nullopt;
  }
  text += integer.digits;

  bool is_float = false;
  if (c.peek() == '.') {
    ++c.pos;
    text += '.';
    // The fraction needs at least one digit, so '1.' and '1.e5' fail.
    if (!scan_digits(c, 10, text, start)) return std::nullopt;
    is_float = true;
  }
  if (c.peek() == 'e' || c.peek() == 'E') {
    ++c.pos;
    // Written as 'e' whatever case the source used.
    text += 'e';
    if (c.peek() == '+' || c.peek() == '-') {
      text += c.peek();
      ++c.pos;
    }
    if (!scan_digits(c, 10, text, start)) return std::nullopt;
    is_float = true;
  }
  const Span span{start, c.pos};
  // Integers keep their sign in Integer::negative rather than in the digits; text serves only
  // floats.
  if (!is_float) return Value::integer(std::move(integer), span);

  // Cleared first because strtod_l sets errno only on a range error and leaves it untouched
  // otherwise.
  errno = 0;
  const double value = strtod_l(text.c_str(), nullptr, c_locale());
  // Only overflow to infinity is flagged: '1e400' sets overflowed, while '1e-400', which also
  // raises ERANGE, does not.
  const bool overflowed = errno == ERANGE && std::isinf(value);
  return Value::floating(Float{.value = value, .overflowed = overflowed}, span);
}

// ---- date-times ---------------------------------------------------------------------------------

bool scan_fixed(Cursor& c, std::size_t count, int& out) {
  // Exactly count digits with no sign or underscore; on failure the cursor stays after the digits
  // already read.
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(c.peek())) return false;
    out = out * 10 + (c.peek() - '0');
    ++c.pos;
  }
  return true;
}

bool expect(Cursor& c, char ch) {
  if (c.peek() != ch) return false;
  ++c.pos;
  return true;
}

// Gregorian leap rule, so 2000 is a leap year and 1900 is not; month must already be 1 to 12 since
// it indexes the table.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads HH:MM with optional :SS and a fraction after the seconds.
bool scan_time(Cursor& c, DateTime& dt) {
  if (!scan_fixed(c, 2, dt.hour) || !expect(c, ':') || !scan_fixed(c, 2, dt.minute)) return false;
  if (c.peek() == ':') {
    ++c.pos;
    if (!scan_fixed(c, 2, dt.second)) return false;
    if (c.peek() == '.') {
      ++c.pos;
      if (!is_digit(c.peek())) return false;
      std::size_t digits = 0;
      while (is_digit(c.peek())) {
        // Digits past the ninth are consumed but dropped, truncating rather than rounding.
        if (digits < 9) dt.nanosecond = dt.nanosecond * 10 + static_cast<std::uint32_t>(c.peek() - '0');
        ++digits;
        ++c.pos;
      }
      // Scales a short fraction up to nanoseconds, e.g. '.5' becomes 500000000.
      for (; digits < 9; ++digits) dt.nanosecond *= 10;
    }
  }
  // Ranges are checked only after the whole time is read; second 60 is rejected.
  return dt.hour <= 23 && dt.minute <= 59 && dt.second <= 59;
}

// Looks for two digits and a colon at offset at without moving the cursor.
bool time_follows(const Cursor& c, std::size_t at) {
  return is_digit(c.peek(at)) && is_digit(c.peek(at + 1)) && c.peek(at + 2) == ':';
}

std::optional<Value> scan_datetime(Cursor& c) {
  const std::size_t start = c.pos;
  // On failure, skips the rest of the date-like text so the error span covers all of it and at
  // least one character.
  auto invalid = [&]() -> std::optional<Value> {
    while (!c.at_end() && (is_digit(c.peek()) || c.peek() == ':' || c.peek() == '-' ||
                           c.peek() == '.' || c.peek() == '+')) {
      ++c.pos;
    }
    c.fail("invalid date-time", Span{start, std::max(c.pos, start + 1)});
    return std::nullopt;
  };
  DateTime dt;
  // A bare time such as 07:32:00 has no date part.
  if (time_follows(c, 0)) {
    dt.form = DateTime::Form::local_time;
    if (!scan_time(c, dt)) return invalid();
    return Value::datetime(dt, Span{start, c.pos});
  }
  if (!scan_fixed(c, 4, dt.year) || !expect(c, '-') || !scan_fixed(c, 2, dt.month) ||
      !expect(c, '-') || !scan_fixed(c, 2, dt.day)) {
    return invalid();
  }
  // The day limit depends on month and year, so 2023-02-29 fails while 2024-02-29 passes.
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) {
    return invalid();
  }
  dt.form = DateTime::Form::local_date;
  const char sep = c.peek();
  // A separator counts only when a time really follows; a date alone leaves a trailing space for
  // the caller, but a 'T' with no time after it fails.
  if ((sep == 'T' || sep == 't' || sep == ' ') && time_follows(c, 1)) {
    ++c.pos;
    dt.form = DateTime::Form::local_date_time;
    if (!scan_time(c, dt)) return invalid();
    if (c.peek() == 'Z' || c.peek() == 'z') {
      ++c.pos;
      dt.form = DateTime::Form::offset_date_time;
      dt.utc_z = true;
    } else if (c.peek() == '+' || c.peek() == '-') {
      const int sign = c.peek() == '-' ? -1 : 1;
      ++c.pos;
      int hours = 0, minutes = 0;
      if (!scan_fixed(c, 2, hours) || !expect(c, ':') || !scan_fixed(c, 2, minutes) ||
          hours > 23 || minutes > 59) {
        return invalid();
      }
      dt.form = DateTime::Form::offset_date_time;
      dt.offset_minutes = sign * (hours * 60 + minutes);
    }
  } else if (sep == 'T' || sep == 't') {
    return invalid();
  }
  return Value::datetime(dt, Span{start, c.pos});
}

}  // namespace

// Later failures leave the first error's message and span as they were.
bool Cursor::fail(std::string message, Span span) {
  if (!error) error = Error(std::move(message), span);
  return false;
}

bool Cursor::fail_here(std::string message, std::size_t length) {
  // The span is clipped, so a failure at end of input covers an empty range at src.size().
  return fail(std::move(message), Span{pos, std::min(pos + length, src.size())});
}

std::optional<std::string> scan_string(Cursor& c, bool multiline) {
  const char quote = c.peek();
  // Without multiline, '"""' reads as an empty string and leaves the cursor on the third quote.
  if (multiline && c.starts_with(quote == '"' ? "\"\"\"" : "'''")) return scan_multiline(c, quote);
  return scan_single_line(c, quote);
}

std::optional<Value> scan_scalar(Cursor& c) {
  const std::size_t start = c.pos;
  // Matched as a prefix; whatever follows is left for the caller to check.
  if (c.starts_with("true")) {
    c.pos += 4;
    return Value::boolean(true, Span{start, c.pos});
  }
  if (c.starts_with("false")) {
    c.pos += 5;
    return Value::boolean(false, Span{start, c.pos});
  }
  const char ch = c.peek();
  // Date-times are tried before numbers since both start with digits: '1979-05-27' has four digits
  // and a dash, '07:32' two digits and a colon, while '1234' goes to scan_number.
  if (is_digit(ch) && ((is_digit(c.peek(1)) && is_digit(c.peek(2)) && is_digit(c.peek(3)) &&
                        c.peek(4) == '-') ||
                       time_follows(c, 0))) {
    return scan_datetime(c);
  }
  if (is_digit(ch) || ch == '+' || ch == '-' || c.starts_with("inf") || c.starts_with("nan")) {
    return scan_number(c);
  }
  c.fail_here("expected a value");
  return std::nullopt;
}

}  // namespace vesk::config::toml::detail
