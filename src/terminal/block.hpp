// Block: a frame of box-drawing lines around an area, with a title on its
// top edge. Drawing code draws the block, then its content into inner().
//
//   Block box;
//   box.title = Line::plain(" message ");
//   box.border_style = TextStyle::with_fg(colors::kDarkGray);
//   box.draw(buffer, area);
//   draw_paragraph(buffer, box.inner(area), rows);
#pragma once

#include <cstdint>

#include "terminal/cell_buffer.hpp"
#include "terminal/layout.hpp"
#include "terminal/text.hpp"

namespace vesk::terminal {

// Which edges a block draws.
namespace borders {
inline constexpr std::uint8_t kTop = 1;
inline constexpr std::uint8_t kRight = 2;
inline constexpr std::uint8_t kBottom = 4;
inline constexpr std::uint8_t kLeft = 8;
inline constexpr std::uint8_t kAll = kTop | kRight | kBottom | kLeft;
}  // namespace borders

struct Block {
  Line title;  // drawn on the top edge from its second cell, in its own styles
  TextStyle border_style;
  std::uint8_t edges = borders::kAll;

  // The area inside the edges this block draws.
  Rect inner(const Rect& area) const;
  // Draws the edges (plain lines, square corners) and the title, cut to fit.
  void draw(Buffer& buffer, const Rect& area) const;
};

}  // namespace vesk::terminal
