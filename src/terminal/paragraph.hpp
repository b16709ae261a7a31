// Drawing styled lines into a Buffer. draw_line writes one line from a
// position, cutting it at the given width; draw_paragraph fills an area with
// lines top to bottom, wrapping them first when asked. Every cell takes the
// style of the span its cluster starts in, laid over what the cell had.
//
//   auto rows = wrap_lines(lines, area.width, Wrap::words);
//   draw_paragraph(buffer, area, rows);  // rows past the area's height are left out
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "terminal/cell_buffer.hpp"
#include "terminal/layout.hpp"
#include "terminal/text.hpp"

namespace vesk::terminal {

// The whole of a frame, for laying it out.
inline Rect area_of(const Buffer& buffer) { return Rect{0, 0, buffer.size().columns, buffer.size().rows}; }

enum class Wrap : std::uint8_t {
  none,      // a line longer than the width is cut
  words,     // broken at spaces where possible (wrap_words_by_columns)
  anywhere,  // broken between any two clusters (wrap_anywhere)
};

// Writes `line` from `at` rightwards, at most `max_width` cells (a cluster
// that would pass them is left out). Returns the cells written.
std::uint16_t draw_line(Buffer& buffer, Position at, std::uint16_t max_width, const Line& line);

// The rows `line` takes at `width` cells: the line itself when not wrapping,
// else one line per wrapped row, each with the line's style and the parts
// of its spans that fall in that row.
std::vector<Line> wrap_line(const Line& line, std::uint16_t width, Wrap wrap);
std::vector<Line> wrap_lines(std::span<const Line> lines, std::uint16_t width, Wrap wrap);

// Draws `lines` into `area`, one row each, skipping the first `skip` lines.
void draw_paragraph(Buffer& buffer, const Rect& area, std::span<const Line> lines, std::size_t skip = 0);

// Blanks every cell of `area` (default style), for overlays drawn over
// something else.
void clear_area(Buffer& buffer, const Rect& area);

}  // namespace vesk::terminal
