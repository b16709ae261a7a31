/*
 * Implements the TOML value model: Integer conversions from its stored digits, DateTime printing
 * in TOML syntax, Value construction and key lookup, and deep comparison. Integer keeps sign,
 * radix and digit text; its conversions go through detail::magnitude, which gives a magnitude as
 * hi and lo halves plus an overflow flag. Each Value factory sets the kind, the matching payload
 * and the source span. find binary-searches entries_, so tables must hold their entries sorted by
 * key text.
 */
#include "config/toml_value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/toml_integer.hpp"
#include "support/hex.hpp"

namespace vesk::config::toml {

// ---- Integer ---------------------------------------------------------------------------

std::optional<std::int64_t> Integer::to_i64() const {
  // Only magnitudes that fit in lo are considered; the signed range is then -2^63 to 2^63-1, so
  // -9223372036854775808 is accepted and +9223372036854775808 is not.
  const auto m = detail::magnitude(*this);
  if (m.overflow || m.hi != 0) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (m.lo > kLimit) return std::nullopt;
    // -2^63 has no positive counterpart: negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~m.lo + 1);
  }
  if (m.lo >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(m.lo);
}

std::optional<std::uint64_t> Integer::to_u64() const {
  const auto m = detail::magnitude(*this);
  if (m.overflow || m.hi != 0) return std::nullopt;
  // '-0' is accepted as 0; any other negative value has no unsigned form.
  if (negative && m.lo != 0) return std::nullopt;
  return m.lo;
}

std::string Integer::decimal() const {
  const auto m = detail::magnitude(*this);
  // Values that fit the magnitude are printed by detail::decimal; the loop below handles the rest.
  if (!m.overflow) return detail::decimal(negative, m);
  // Too large for 128 bits: convert digit by digit (only messages need this).
  std::vector<int> out{0};  // little-endian base-10 digits
  for (char c : digits) {
    int carry = support::hex::digit_value(c);
    // Multiplies the running number by the radix and adds the digit, carrying upward; hex 'ff'
    // gives 15, then 15*16+15 = 255.
    for (int& d : out) {
      const int v = d * radix + carry;
      d = v % 10;
      carry = v / 10;
    }
    while (carry != 0) {
      out.push_back(carry % 10);
      carry /= 10;
    }
  }
  std::string text = negative ? "-" : "";
  for (auto it = out.rbegin(); it != out.rend(); ++it) text.push_back(static_cast<char>('0' + *it));
  return text;
}

// ---- DateTime ---------------------------------------------------------------------------

std::string DateTime::to_toml() const {
  std::string out;
  // local_time prints no date and local_date no time; the other two forms print both joined by
  // 'T'.
  const bool has_date = form != Form::local_time;
  const bool has_time = form != Form::local_date;
  if (has_date) out += fmt::format("{:04}-{:02}-{:02}", year, month, day);
  if (has_date && has_time) out += 'T';
  if (has_time) {
    out += fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    // Trailing zeros are dropped, so 500000000 ns prints as '.5', and a zero fraction prints
    // nothing.
    if (nanosecond != 0) {
      std::string frac = fmt::format("{:09}", nanosecond);
      while (frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
  }
  if (form == Form::offset_date_time) {
    if (utc_z) {
      out += 'Z';
    } else {
      // For example -330 minutes prints '-05:30'.
      const int abs = offset_minutes < 0 ? -offset_minutes : offset_minutes;
      out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', abs / 60, abs % 60);
    }
  }
  return out;
}

// ---- Value ---------------------------------------------------------------------------------

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::string(std::string text, Span span) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(text);
  v.span_ = span;
  return v;
}

Value Value::integer(Integer value, Span span) {
  Value v;
  v.kind_ = Kind::integer;
  v.integer_ = std::move(value);
  v.span_ = span;
  return v;
}

Value Value::floating(Float value, Span span) {
  Value v;
  v.kind_ = Kind::floating;
  v.float_ = value;
  v.span_ = span;
  return v;
}

Value Value::boolean(bool value, Span span) {
  Value v;
  v.kind_ = Kind::boolean;
  v.boolean_ = value;
  v.span_ = span;
  return v;
}

Value Value::datetime(DateTime value, Span span) {
  Value v;
  v.kind_ = Kind::datetime;
  v.datetime_ = value;
  v.span_ = span;
  return v;
}

Value Value::array(std::vector<Value> items, Span span) {
  Value v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  v.span_ = span;
  return v;
}

Value Value::table(std::vector<Entry> entries, Span span) {
  Value v;
  v.kind_ = Kind::table;
  v.entries_ = std::move(entries);
  v.span_ = span;
  return v;
}

std::span<const Value> Value::items() const noexcept { return items_; }
std::span<const Entry> Value::entries() const noexcept { return entries_; }

// lower_bound requires entries_ sorted by key text; returns null when the key is absent.
const Value* Value::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key.text < k; });
  if (it == entries_.end() || it->key.text != key) return nullptr;
  return &it->value;
}

bool same_value(const Value& a, const Value& b) {
  // Kinds must match first; spans are never compared, so equal values from different places in the
  // source are equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::string:
      return a.as_string() == b.as_string();
    case Kind::integer:
      // Integers compare by decimal text, so 0x10 and 16 are equal despite their different radix.
      return a.as_integer().decimal() == b.as_integer().decimal();
    case Kind::floating: {
      const double x = a.as_float().value, y = b.as_float().value;
      // Any NaN equals any NaN, 0.0 differs from -0.0 through signbit, and the overflowed flags
      // must also agree.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y) &&
             a.as_float().overflowed == b.as_float().overflowed;
    }
    case Kind::boolean:
      return a.as_boolean() == b.as_boolean();
    case Kind::datetime:
      return a.as_datetime() == b.as_datetime();
    case Kind::array:
      return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(),
                        [](const Value& x, const Value& y) { return same_value(x, y); });
    case Kind::table:
      // Entries compare pairwise in stored order, so equal tables need the same keys in the same
      // order.
      return std::equal(a.entries().begin(), a.entries().end(), b.entries().begin(),
                        b.entries().end(), [](const Entry& x, const Entry& y) {
                          return x.key.text == y.key.text && same_value(x.value, y.value);
                        });
  }
  return false;
}

}  // namespace vesk::config::toml
