// Colours and text attributes of one terminal cell.
#pragma once

#include <cstdint>

namespace vesk::terminal {

// Only the fields of the kind carry meaning: index for indexed, r, g and b for rgb, none for
// terminal_default.
struct Color {
  enum class Kind : std::uint8_t { terminal_default, indexed, rgb };
  Kind kind = Kind::terminal_default;
  std::uint8_t index = 0;
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color indexed(std::uint8_t i) { return Color{Kind::indexed, i, 0, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{Kind::rgb, 0, r, g, b};
  }
  // Compares every field, so the factories zero the fields their kind does not use to keep equal
  // colours equal.
  bool operator==(const Color&) const = default;
};

// The terminal's named colours.
namespace colors {
// terminal_default with every field zero, the same value as Color{}.
inline constexpr Color kDefault{};
inline constexpr Color kBlack = Color::indexed(0);
inline constexpr Color kRed = Color::indexed(1);
inline constexpr Color kGreen = Color::indexed(2);
inline constexpr Color kYellow = Color::indexed(3);
inline constexpr Color kBlue = Color::indexed(4);
inline constexpr Color kMagenta = Color::indexed(5);
inline constexpr Color kCyan = Color::indexed(6);
inline constexpr Color kGray = Color::indexed(7);
inline constexpr Color kDarkGray = Color::indexed(8);
}  // namespace colors

// Attribute bits of Style::attrs.
namespace attr {
// Distinct powers of two, so attributes combine with | and are tested with &.
inline constexpr std::uint8_t kBold = 1;
inline constexpr std::uint8_t kDim = 2;
inline constexpr std::uint8_t kItalic = 4;
inline constexpr std::uint8_t kUnderline = 8;
inline constexpr std::uint8_t kReverse = 16;
inline constexpr std::uint8_t kCrossedOut = 32;
}  // namespace attr

struct Style {
  Color fg;
  Color bg;
  // A set of attr:: bits; 0 means plain text.
  std::uint8_t attrs = 0;
  bool operator==(const Style&) const = default;
};

}  // namespace vesk::terminal
