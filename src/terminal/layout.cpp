/*
 * Implements Rect geometry on 16-bit cell coordinates, and split_vertical. Edges come from a
 * saturating add, so a rectangle near 65535 is clipped instead of wrapping round. split_vertical
 * hands out heights in three passes from a single shrinking room counter, then stacks the rows
 * from area.y.
 */
#include "terminal/layout.hpp"

#include <algorithm>

namespace vesk::terminal {
namespace {

// Adds in unsigned so the sum cannot wrap, then clamps it: 65530 + 10 gives 65535.
std::uint16_t saturating_add(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(std::min<unsigned>(unsigned{a} + b, UINT16_MAX));
}

}  // namespace

std::uint16_t Rect::right() const { return saturating_add(x, width); }
std::uint16_t Rect::bottom() const { return saturating_add(y, height); }

bool Rect::contains(std::uint16_t column, std::uint16_t row) const {
  return column >= x && column < right() && row >= y && row < bottom();
}

Rect Rect::inset(std::uint16_t margin) const {
  const unsigned twice = 2u * margin;
  // twice is unsigned, so a large margin cannot wrap; width 2 with margin 1 gives twice 2 and an
  // empty rect at the old corner.
  if (width <= twice || height <= twice) return Rect{x, y, 0, 0};
  return Rect{saturating_add(x, margin), saturating_add(y, margin), static_cast<std::uint16_t>(width - twice),
              static_cast<std::uint16_t>(height - twice)};
}

Rect Rect::intersection(const Rect& other) const {
  const std::uint16_t left = std::max(x, other.x);
  const std::uint16_t top = std::max(y, other.y);
  const std::uint16_t r = std::min(right(), other.right());
  const std::uint16_t b = std::min(bottom(), other.bottom());
  // Rects that do not overlap give a zero-sized rect at (left, top) instead of a wrapped size.
  if (r <= left || b <= top) return Rect{left, top, 0, 0};
  return Rect{left, top, static_cast<std::uint16_t>(r - left), static_cast<std::uint16_t>(b - top)};
}

std::vector<Rect> split_vertical(const Rect& area, const std::vector<Constraint>& constraints) {
  std::vector<unsigned> heights(constraints.size(), 0);
  unsigned room = area.height;
  // A grant never exceeds room, so room never underflows and the heights never add up to more than
  // area.height.
  const auto grant = [&](std::size_t i, unsigned wanted) {
    const unsigned given = std::min(wanted, room);
    heights[i] += given;
    room -= given;
  };
  std::vector<std::size_t> growing;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind == Constraint::Kind::min) {
      grant(i, constraints[i].value);
      growing.push_back(i);
    }
  }
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind == Constraint::Kind::length) grant(i, constraints[i].value);
  }
  // With no min row the last row takes the leftover; with no constraints nothing is shared and no
  // rows result.
  if (growing.empty() && !constraints.empty()) growing.push_back(constraints.size() - 1);
  if (!growing.empty()) {
    const unsigned share = room / growing.size();
    unsigned extra = room % growing.size();
    // Example: height 9 with min 1, length 2, min 1 leaves room 5; share is 2 and extra is 1, so
    // the first min row gets 1+2+1=4 and the last gets 1+2=3.
    for (std::size_t i : growing) heights[i] += share + (extra > 0 ? (--extra, 1u) : 0u);
  }
  std::vector<Rect> rows;
  rows.reserve(constraints.size());
  unsigned y = area.y;
  for (unsigned h : heights) {
    // y is unsigned and can pass 65535 when the area sits low; only the stored top is clamped.
    const auto top = static_cast<std::uint16_t>(std::min(y, 65535u));
    rows.push_back(Rect{area.x, top, area.width, static_cast<std::uint16_t>(h)});
    y += h;
  }
  return rows;
}

}  // namespace vesk::terminal
