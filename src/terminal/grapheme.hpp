// Splitting text into the pieces a terminal cell holds: grapheme clusters with
// their display width. Control characters (C0, DEL, C1) never reach the
// terminal from here: each becomes a visible stand-in of its own, so text
// from models, tools and files cannot move the cursor or change modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::terminal {

struct Grapheme {
  std::string text;         // what the cell shows, valid UTF-8
  std::uint8_t width = 1;   // cells it takes: 1 or 2
  bool operator==(const Grapheme&) const = default;
};

// The clusters of `text` (any bytes; ill-formed UTF-8 shows as U+FFFD). A
// cluster that starts with a zero-width mark gets a leading space, so it
// takes a cell of its own instead of joining whatever stands before it; a
// zero-width format character (U+200B, U+2060, U+FEFF) that stands alone
// shows nothing and is left out. A flag (two regional indicators) takes two
// cells, as terminals draw one for each indicator.
std::vector<Grapheme> graphemes(std::string_view text);

// Where each cluster of graphemes(text) lies in `text` itself: bytes
// [begin, end) and the cells it takes. Editors use this to map a position in
// their text to the cell it is drawn in. A character graphemes() leaves out
// has a span of its own that takes no cell.
struct ClusterSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint8_t width = 1;  // 0 for a character that is not drawn
  bool operator==(const ClusterSpan&) const = default;
};
std::vector<ClusterSpan> cluster_spans(std::string_view text);

// Cells `text` takes when drawn.
std::size_t display_width(std::string_view text);

}  // namespace vesk::terminal
