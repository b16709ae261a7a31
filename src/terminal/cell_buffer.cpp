#include "terminal/cell_buffer.hpp"

#include <algorithm>

#include "terminal/grapheme.hpp"

namespace vesk::terminal {

Buffer::Buffer(Size size) { resize(size); }

void Buffer::clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::resize(Size size) {
  size_ = size;
  cells_.assign(std::size_t{size.columns} * size.rows, Cell{});
}

void Buffer::blank_at(std::uint16_t column, std::uint16_t row) {
  Cell& cell = cells_[index(column, row)];
  cell.symbol = " ";
  cell.width = 1;
}

// Overwriting either half of a wide character blanks the other half, as a
// terminal does; the buffer must show what the terminal will.
void Buffer::put(std::uint16_t column, std::uint16_t row, Cell cell) {
  const Cell& old = cells_[index(column, row)];
  if (old.width == 0 && column > 0) blank_at(column - 1, row);
  if (old.width == 2 && column + 1 < size_.columns) blank_at(column + 1, row);
  const bool wide = cell.width == 2;
  const Style style = cell.style;
  cells_[index(column, row)] = std::move(cell);
  if (!wide) return;
  const std::uint16_t next = column + 1;
  if (cells_[index(next, row)].width == 2 && next + 1 < size_.columns) blank_at(next + 1, row);
  cells_[index(next, row)] = Cell{.symbol = "", .width = 0, .style = style};
}

std::uint16_t Buffer::set_text(Position at, std::string_view text, Style style, std::uint16_t max_columns) {
  if (at.row >= size_.rows || at.column >= size_.columns) return 0;
  const std::uint16_t limit = static_cast<std::uint16_t>(
      std::min<unsigned>(size_.columns, unsigned{at.column} + max_columns));
  std::uint16_t column = at.column;
  // Most text is printable ASCII, whose characters are clusters of their
  // own unless a combining mark follows: those skip the cluster walk, and the
  // rest of the text is walked from the first character that does not.
  std::size_t plain = 0;
  while (plain < text.size() && column < limit) {
    const auto c = static_cast<unsigned char>(text[plain]);
    const bool alone = plain + 1 == text.size() || static_cast<unsigned char>(text[plain + 1]) < 0x80;
    if (c < 0x20 || c > 0x7E || !alone) break;
    put(column, at.row, Cell{.symbol = std::string(1, static_cast<char>(c)), .width = 1, .style = style});
    ++column;
    ++plain;
  }
  if (plain == text.size() || column >= limit) return column - at.column;
  for (auto& g : graphemes(text.substr(plain))) {
    if (column + g.width > limit) break;
    put(column, at.row, Cell{.symbol = std::move(g.text), .width = g.width, .style = style});
    column += g.width;
  }
  return column - at.column;
}

void Buffer::set_style(Position at, std::uint16_t columns, Style style) {
  if (at.row >= size_.rows) return;
  const unsigned end = std::min<unsigned>(size_.columns, unsigned{at.column} + columns);
  for (unsigned column = at.column; column < end; ++column) {
    cells_[index(static_cast<std::uint16_t>(column), at.row)].style = style;
  }
}

}  // namespace vesk::terminal
