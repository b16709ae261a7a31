// Mouse selection over what the last frame drew. With mouse reporting on the
// terminal cannot select text itself, so the interface does: drawing records
// the text of every row it drew (as shown: control characters appear as
// their stand-ins, so a copy never carries bytes the person could not see)
// and the characters of each row that may be selected; the mouse handler
// moves the anchor and the range; drawing asks for the highlight; a release
// after a drag yields the text to copy.
//
// Positions inside a row are counted in characters (code points) of the
// row's text, but the mapping from screen columns follows grapheme clusters
// and their display width, so a selection covers exactly the cells the
// person dragged over, combining marks and wide characters included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/text.hpp"

namespace vesk::tui::selection {

// A screen cell.
struct CellPos {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  bool operator==(const CellPos&) const = default;
};

// Characters [first, end) of one row, first < end.
struct RowSpan {
  std::uint16_t row = 0;
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const RowSpan&) const = default;
};

struct Selection {
  std::map<std::uint16_t, std::string> rows;  // the text of each row drawn in the last frame
  std::map<std::uint16_t, std::pair<std::size_t, std::size_t>> bounds;  // row -> selectable characters
  std::optional<std::pair<CellPos, CellPos>> range;  // (anchor, moving end), either may come first
  std::optional<CellPos> anchor;                     // where the left button went down
  bool dragging = false;                             // the pointer left the anchor cell since

  // Forgets the range and the press; the recorded rows stay.
  void clear();
  // Records `texts` as rows top, top + 1, … (at most 65536 of them).
  void add_rows(std::uint16_t top, const std::vector<std::string>& texts);
  // A new press: the anchor moves there and the old range goes.
  void press(CellPos cell);
  // A drag to `cell`; nothing without an anchor.
  void drag(CellPos cell);
  // The selected characters per row, in row order.
  std::vector<RowSpan> spans() const;
  // `line` (drawn on `row`) with the selected characters in reverse video.
  terminal::Line highlight(std::uint16_t row, terminal::Line line) const;
  // Ends the press: the selected text after a drag (the range stays shown),
  // else none (and the range goes).
  std::optional<std::string> release();
};

// The character under `column` of `text`: the index of the first character
// of the cluster drawn there, or the number of characters past the text.
std::size_t char_at_cell(std::string_view text, std::uint16_t column);

// The web address (http or https) drawn under (row, column), if any.
std::optional<std::string> link_at(const std::map<std::uint16_t, std::string>& rows, std::uint16_t row,
                                   std::uint16_t column);

// `text` as the terminal shows it: each control character replaced by its
// stand-in, ill-formed bytes by U+FFFD.
std::string visible_text(std::string_view text);
// `line` with every span's text made visible the same way.
terminal::Line visible_line(const terminal::Line& line);

}  // namespace vesk::tui::selection
