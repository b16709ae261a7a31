// Areas of the screen and how a frame is cut into them. A Rect is a
// rectangle of cells; split_vertical stacks rows of the given constraints
// top to bottom inside one, which is how a frame lays out its panels:
//
//   auto rows = split_vertical(frame_area, {Constraint::length(1), Constraint::min(1), Constraint::length(3)});
//   // rows[1] takes whatever the fixed rows leave
#pragma once

#include <cstdint>
#include <vector>

namespace vesk::terminal {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  bool empty() const { return width == 0 || height == 0; }
  // One past the last column and row, saturating at 65535.
  std::uint16_t right() const;
  std::uint16_t bottom() const;
  bool contains(std::uint16_t column, std::uint16_t row) const;
  // The area `margin` cells in from every side (empty when nothing is left).
  Rect inset(std::uint16_t margin) const;
  // The part of this that also lies inside `other`.
  Rect intersection(const Rect& other) const;

  bool operator==(const Rect&) const = default;
};

// A row's height in a vertical split: exactly `value` rows, or at least
// `value` rows and a share of whatever the others leave.
struct Constraint {
  enum class Kind : std::uint8_t { length, min };
  Kind kind = Kind::length;
  std::uint16_t value = 0;

  static constexpr Constraint length(std::uint16_t n) { return {Kind::length, n}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::min, n}; }
  bool operator==(const Constraint&) const = default;
};

// Splits `area` into one full-width row per constraint, top to bottom,
// without gaps. Rows of kind min get their minimum first; then fixed rows
// get their length in order while room lasts (later ones shrink, to zero if
// need be, when the area is too low); what is left is shared evenly by the
// min rows (the first ones take the remainder), or goes to the last row
// when there is none.
std::vector<Rect> split_vertical(const Rect& area, const std::vector<Constraint>& constraints);

}  // namespace vesk::terminal
