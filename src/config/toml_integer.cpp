/*
 * Turns a TOML integer, kept as sign, digit text and radix, into an exact magnitude of up to 128
 * bits. classify() sorts that magnitude into the narrowest width that holds it, and decimal()
 * prints it back out. Both build on magnitude(), which folds the digits once and flags anything
 * past 128 bits.
 */
#include "config/toml_integer.hpp"

#include <algorithm>
#include <limits>

#include "support/hex.hpp"

namespace vesk::config::toml::detail {

namespace {

__extension__ using u128 = unsigned __int128;

u128 join(const Magnitude& m) { return (static_cast<u128>(m.hi) << 64) | m.lo; }

// The lexer let only digits of the radix through.
int digit_value(char c) { return std::max(support::hex::digit_value(c), 0); }

}  // namespace

Magnitude magnitude(const Integer& value) {
  constexpr u128 kMax = ~static_cast<u128>(0);
  const u128 radix = value.radix;
  u128 acc = 0;
  for (char c : value.digits) {
    const auto d = static_cast<u128>(digit_value(c));
    // Stops before acc * radix + d could pass 2^128 - 1. For radix 16 and "00ff", acc runs 0, 0,
    // 15, 255.
    if (acc > (kMax - d) / radix) return Magnitude{.hi = 0, .lo = 0, .overflow = true};
    acc = acc * radix + d;
  }
  return Magnitude{.hi = static_cast<std::uint64_t>(acc >> 64),
                   .lo = static_cast<std::uint64_t>(acc),
                   .overflow = false};
}

Width classify(const Integer& value) {
  const Magnitude m = magnitude(value);
  if (m.overflow) return Width::overflow;
  const u128 v = join(m);
  const u128 two63 = static_cast<u128>(1) << 63;
  const u128 two127 = static_cast<u128>(1) << 127;
  // The negative range is one longer, so a negative magnitude may reach 2^63 (INT64_MIN) for i64,
  // or 2^127 for i128.
  if (value.negative) {
    if (v <= two63) return Width::i64;
    if (v <= two127) return Width::i128;
    return Width::overflow;
  }
  if (v < two63) return Width::i64;
  if (v <= std::numeric_limits<std::uint64_t>::max()) return Width::u64;
  if (v < two127) return Width::i128;
  return Width::u128;
}

std::string decimal(bool negative, const Magnitude& m) {
  u128 v = join(m);
  std::string out;
  // The do-while writes at least one digit, so a zero magnitude prints "0".
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  // The sign is pushed last so it lands in front after the reverse. -0 prints as 0.
  if (negative && out != "0") out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace vesk::config::toml::detail
