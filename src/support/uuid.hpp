// 128-bit identifiers: the hyphenated text form, random version 4 values and
// time-ordered version 7 values. Sessions, turns and threads are named by
// version 7 values so that ids minted by one process sort in minting order.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::support {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

  // 36 characters: lower-case hexadecimal digits in groups of 8-4-4-4-12.
  std::string to_string() const;
  // Reads the hyphenated form, digits in either case; nothing else.
  static std::optional<Uuid> parse(std::string_view text);

  int version() const { return bytes[6] >> 4; }
  bool is_nil() const { return *this == Uuid{}; }
};

Uuid new_uuid_v4();

// A version 7 value: 48 bits of Unix milliseconds, then random bits. Values
// from one process are strictly increasing, also when the clock stands still
// or steps back: the generator then counts on from the last value it gave.
Uuid new_uuid_v7();

}  // namespace vesk::support

template <>
struct std::hash<vesk::support::Uuid> {
  std::size_t operator()(const vesk::support::Uuid& id) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (int i = 0; i < 8; ++i) high = (high << 8) | id.bytes[i];
    for (int i = 8; i < 16; ++i) low = (low << 8) | id.bytes[i];
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull));
  }
};
