// A parsed TOML document as the configuration readers see it: every value and
// every key carries the byte range of its text, integers are kept exactly as
// written (sign, digits, radix) until a reader converts them, and a table hands
// out its entries in ascending byte order of the key. toml::parse
// (toml_parser.hpp) builds it; the record readers (toml_reader.hpp) consume it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::config::toml {

// Bytes [begin, end) of the document text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// An integer as written, in any TOML form: 0xff is {false, "ff", 16}, -1_000
// is {true, "1000", 10}. Digits never hold a sign, prefix or underscore.
struct Integer {
  bool negative = false;
  std::string digits;
  std::uint8_t radix = 10;

  // The value when it fits; a reader decides what to do with the others.
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  // Written in decimal with a leading "-" when negative (and not zero), for
  // any size; e.g. "256" for 0x100.
  std::string decimal() const;
  bool operator==(const Integer&) const = default;
};

// A float: its value as a double. A finite literal beyond the double range is
// kept with `overflowed` set (value then holds ±inf); reading refuses it.
struct Float {
  double value = 0;
  bool overflowed = false;
};

// The four date-time forms. Unused parts are zero; seconds that the text
// leaves out (allowed since TOML 1.1) read as 0.
struct DateTime {
  enum class Form : std::uint8_t { offset_date_time, local_date_time, local_date, local_time };
  Form form = Form::local_date;
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;  // fraction digits beyond nine are dropped
  bool utc_z = false;            // the offset was written "Z"
  int offset_minutes = 0;        // east of UTC, offset_date_time only

  // The canonical TOML text: 1979-05-27T07:32:00Z, 07:32:00.5, 1979-05-27,
  // 1979-05-27T00:32:00-07:00; seconds are always written.
  std::string to_toml() const;
  bool operator==(const DateTime&) const = default;
};

class Value;
struct Entry;

enum class Kind : std::uint8_t { string, integer, floating, boolean, datetime, array, table };

class Value {
 public:
  Value();  // an empty table at {0, 0}
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value string(std::string text, Span span);
  static Value integer(Integer value, Span span);
  static Value floating(Float value, Span span);
  static Value boolean(bool value, Span span);
  static Value datetime(DateTime value, Span span);
  static Value array(std::vector<Value> items, Span span);
  // `entries` must be sorted by key text (byte order) and hold no key twice.
  static Value table(std::vector<Entry> entries, Span span);

  Kind kind() const noexcept { return kind_; }
  Span span() const noexcept { return span_; }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_integer() const noexcept { return kind_ == Kind::integer; }
  bool is_float() const noexcept { return kind_ == Kind::floating; }
  bool is_boolean() const noexcept { return kind_ == Kind::boolean; }
  bool is_datetime() const noexcept { return kind_ == Kind::datetime; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_table() const noexcept { return kind_ == Kind::table; }

  // Each is only meaningful for its own kind.
  const std::string& as_string() const noexcept { return text_; }
  const Integer& as_integer() const noexcept { return integer_; }
  const Float& as_float() const noexcept { return float_; }
  bool as_boolean() const noexcept { return boolean_; }
  const DateTime& as_datetime() const noexcept { return datetime_; }
  // Elements of an array, in the order of the document.
  std::span<const Value> items() const noexcept;
  // Entries of a table, in ascending byte order of the key text.
  std::span<const Entry> entries() const noexcept;
  // The entry's value for this key, or null (tables only).
  const Value* find(std::string_view key) const noexcept;

  // Moving the string out lets a reader take it without a copy.
  std::string take_string() noexcept { return std::move(text_); }

 private:
  Kind kind_ = Kind::table;
  bool boolean_ = false;
  Span span_;
  std::string text_;
  Integer integer_;
  Float float_;
  DateTime datetime_;
  std::vector<Value> items_;
  std::vector<Entry> entries_;
};

struct Key {
  std::string text;  // after unquoting and escapes
  Span span;         // the key as written (one segment of a dotted key)
};

struct Entry {
  Key key;
  Value value;
};

// Structural equality of values (kinds and contents, not spans); for tests.
bool same_value(const Value& a, const Value& b);

}  // namespace vesk::config::toml
