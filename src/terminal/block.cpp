/*
 * Draws a Block's box-drawing edges and title into a Buffer, and computes the area inside the
 * edges it draws. Edges are bit flags in `edges`. Every border cell goes through put(), which
 * combines the border style with the cell's existing style. The title is drawn last over the top
 * edge, with its cells' styles reset first.
 */
#include "terminal/block.hpp"

#include <algorithm>
#include <string>

#include "terminal/paragraph.hpp"

namespace vesk::terminal {
namespace {

bool has(std::uint8_t edges, std::uint8_t edge) { return (edges & edge) != 0; }

// Each border symbol takes exactly one cell; the border style is combined with the cell's current
// style through over().
void put(Buffer& buffer, unsigned column, unsigned row, std::string_view symbol, const TextStyle& style) {
  const auto at = Position{static_cast<std::uint16_t>(column), static_cast<std::uint16_t>(row)};
  buffer.set_text(at, symbol, style.over(buffer.at(at.column, at.row).style), 1);
}

}  // namespace

// Each edge takes one cell only while there is room. For example, a one-column area with both side
// edges yields width 0: left moves x from 0 to 1, and then right > x no longer holds.
Rect Block::inner(const Rect& area) const {
  unsigned x = area.x, y = area.y, right = area.right(), bottom = area.bottom();
  if (has(edges, borders::kLeft) && x < right) ++x;
  if (has(edges, borders::kTop) && y < bottom) ++y;
  if (has(edges, borders::kRight) && right > x) --right;
  if (has(edges, borders::kBottom) && bottom > y) --bottom;
  return Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(right - x),
              static_cast<std::uint16_t>(bottom - y)};
}

void Block::draw(Buffer& buffer, const Rect& whole) const {
  // Clipping to the buffer first keeps every edge index inside it; an area wholly outside draws
  // nothing.
  const Rect area = whole.intersection(area_of(buffer));
  if (area.empty()) return;
  // The area is non-empty here, so right and bottom do not underflow.
  const unsigned left = area.x, top = area.y, right = area.right() - 1u, bottom = area.bottom() - 1u;
  const bool l = has(edges, borders::kLeft), r = has(edges, borders::kRight);
  const bool t = has(edges, borders::kTop), b = has(edges, borders::kBottom);
  for (unsigned column = left; column <= right; ++column) {
    if (t) put(buffer, column, top, "─", border_style);
    if (b) put(buffer, column, bottom, "─", border_style);
  }
  for (unsigned row = top; row <= bottom; ++row) {
    if (l) put(buffer, left, row, "│", border_style);
    if (r) put(buffer, right, row, "│", border_style);
  }
  // Corners are drawn after the lines, so they replace the line symbols at the four ends.
  if (t && l) put(buffer, left, top, "┌", border_style);
  if (t && r) put(buffer, right, top, "┐", border_style);
  if (b && l) put(buffer, left, bottom, "└", border_style);
  if (b && r) put(buffer, right, bottom, "┘", border_style);
  if (!t || title.spans.empty()) return;
  // The title runs between the side edges. For example, with left 0, right 9 and both side edges
  // drawn, from is 1 and to is 9, giving 8 cells.
  const unsigned from = left + (l ? 1u : 0u);
  const unsigned to = right + 1u - (r ? 1u : 0u);
  if (to > from) {
    // The title keeps its own colours rather than the border's.
    const auto cells = static_cast<std::uint16_t>(std::min<std::size_t>(title.width(), to - from));
    buffer.set_style(Position{static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(top)}, cells, Style{});
    draw_line(buffer, Position{static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(top)},
              static_cast<std::uint16_t>(to - from), title);
  }
}

}  // namespace vesk::terminal
