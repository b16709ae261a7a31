// Hexadecimal digits, read and written byte by byte: percent escapes, JSON
// "\u" escapes, TOML integers, ids. Either case is read; each writer picks
// the case its format wants. Plain ASCII, whatever the process's locale.
#pragma once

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

}  // namespace vesk::support::hex
