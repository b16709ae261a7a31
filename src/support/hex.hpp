// Hexadecimal digits, read and written byte by byte: percent escapes, JSON
// "\u" escapes, TOML integers, ids. Either case is read; each writer picks
// the case its format wants. Plain ASCII, whatever the process's locale.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::support::hex {

// The value of one digit, 0 to 15; -1 for any other byte.
constexpr int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_digit(char c) { return digit_value(c) >= 0; }
// A digit as lower_digit writes it: no upper-case letter.
constexpr bool is_lower_digit(char c) { return is_digit(c) && !(c >= 'A' && c <= 'F'); }

// The digit for the low four bits of `value`.
constexpr char lower_digit(unsigned value) { return "0123456789abcdef"[value & 15]; }
constexpr char upper_digit(unsigned value) { return "0123456789ABCDEF"[value & 15]; }

// The bytes that pairs of digits spell, the high half first ("1f" is 0x1f):
// an object id as git prints it, made raw as git stores it. None for an odd
// number of digits or any byte that is not one.
inline std::optional<std::string> decode(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = digit_value(digits[i]);
    const int low = digit_value(digits[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

// Two lower-case digits for each byte, the high half first: the inverse of
// `decode`, as git prints an object id.
inline std::string encode(std::string_view bytes) {
  std::string digits;
  digits.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    digits.push_back(lower_digit(byte >> 4));
    digits.push_back(lower_digit(byte));
  }
  return digits;
}

}  // namespace vesk::support::hex
