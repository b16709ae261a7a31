// Wrapping text to a width in cells. Widths are those the cell buffer draws
// with (grapheme clusters, wide characters two cells, control characters one
// stand-in cell), so a wrapped row always fits the cells it is drawn into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::terminal {

// One row of wrapped text: bytes [begin, end) of the text and its cells.
struct WrappedRow {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint16_t width = 0;
  bool operator==(const WrappedRow&) const = default;
};

// Breaks `text` between any two clusters so no row passes `width` cells
// (a width of 0 counts as 1). A cluster wider than the width stands alone
// in its row; an empty text gives one empty row.
std::vector<WrappedRow> wrap_anywhere(std::string_view text, std::uint16_t width);

// Breaks `text` at spaces where it can: greedy, each row as full as it gets.
// The spaces at a break belong to neither row; a word longer than the width
// is broken between clusters. Leading and inner spaces stay; an empty text
// gives one empty row.
std::vector<WrappedRow> wrap_words_by_columns(std::string_view text, std::uint16_t width);

// Where a tab moves to: the next multiple of this many cells of its line.
inline constexpr std::size_t kTabStop = 8;

// One line of text (no line feeds) with each tab replaced by the spaces up
// to the next tab stop, columns counted in cells from the line's start, as a
// terminal would place what follows the tab. Other control characters stay:
// drawing shows them as stand-ins.
std::string expand_tabs(std::string_view line);

}  // namespace vesk::terminal
