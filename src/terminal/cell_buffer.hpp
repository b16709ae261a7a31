// Buffer: a grid of cells, one frame of the screen. Drawing writes text into
// it; the Screen compares two of them and sends only what changed. A wide
// character takes two cells: its own and a continuation cell (width 0) after
// it, so a frame never holds half of one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/style.hpp"

namespace vesk::terminal {

struct Size {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  bool operator==(const Position&) const = default;
};

struct Cell {
  std::string symbol = " ";  // one grapheme cluster; empty in a continuation cell
  std::uint8_t width = 1;    // 1, 2 for a wide character, 0 for its continuation
  Style style;
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Size size);

  Size size() const { return size_; }
  const Cell& at(std::uint16_t column, std::uint16_t row) const { return cells_[index(column, row)]; }

  // Every cell blank in the default style.
  void clear();
  // A blank buffer of the new size.
  void resize(Size size);

  // Writes `text` (any bytes; see graphemes()) from `at` rightwards on one
  // row, stopping before the first cluster that would pass `max_columns`
  // cells or the row's end. Returns the cells written. Wide characters cut
  // by this write become blanks rather than halves.
  std::uint16_t set_text(Position at, std::string_view text, Style style, std::uint16_t max_columns = UINT16_MAX);

  // Changes the style of `columns` cells from `at`, keeping their text.
  void set_style(Position at, std::uint16_t columns, Style style);

  bool operator==(const Buffer&) const = default;

 private:
  std::size_t index(std::uint16_t column, std::uint16_t row) const {
    return std::size_t{row} * size_.columns + column;
  }
  void blank_at(std::uint16_t column, std::uint16_t row);
  void put(std::uint16_t column, std::uint16_t row, Cell cell);

  Size size_;
  std::vector<Cell> cells_;
};

}  // namespace vesk::terminal
