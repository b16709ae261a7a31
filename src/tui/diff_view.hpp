// Drawing the change text of the file-changing tools: numbered lines get a
// line-number label, added and removed lines a tinted background that covers
// the row, and every row records which characters hold the changed text so a
// mouse selection copies code without the numbers. Text that does not look
// numbered is still shown, coloured by its first character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/text.hpp"
#include "tui/theme.hpp"

namespace vesk::tui::draw {

// Characters [first, end) of a row's text that may be selected.
using SelectionBounds = std::optional<std::pair<std::size_t, std::size_t>>;

struct DiffColumns {
  std::string label;  // number right-aligned in the column, marker, blank
  std::string text;
  char marker = ' ';  // ' ', '+' or '-'
  bool operator==(const DiffColumns&) const = default;
};

// `line` read as a numbered diff line with number columns `w` wide.
std::optional<DiffColumns> diff_columns(std::string_view line, std::size_t w);
// The number column width of `line`'s layout, when it has one.
std::optional<std::size_t> diff_row_width(std::string_view line);

// Appends the rows of `text` to `lines` (first row prefixed by `prefix`,
// the others indented as wide) and one bounds entry per row to `bounds`.
void push_diff_block(std::vector<terminal::Line>& lines, std::vector<SelectionBounds>& bounds,
                     std::string_view prefix, std::string_view text, std::size_t width, Theme theme);

}  // namespace vesk::tui::draw
