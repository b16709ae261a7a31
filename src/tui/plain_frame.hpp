// A plain frame of the interface: the transcript as wrapped text, the open
// permission question, the input box and one status line, stacked from the
// bottom of the screen up. It stands in until the styled renderer draws the
// interface; what it gets is text, and the cell buffer turns any control
// character in it into a visible stand-in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "terminal/cell_buffer.hpp"
#include "terminal/style.hpp"

namespace vesk::tui {

// What the input row starts with.
inline constexpr const char* kPromptMark = "› ";

// A transcript line: plain text that wraps, or styled pieces drawn on one
// row (cut at the edge).
struct PlainLine {
  std::string text;
  std::vector<std::pair<std::string, terminal::Style>> pieces;

  PlainLine(std::string t = {}) : text(std::move(t)) {}  // NOLINT: implicit on purpose
  PlainLine(const char* t) : text(t) {}                   // NOLINT
};

struct PlainFrame {
  std::vector<PlainLine> transcript;  // oldest first
  // The first transcript row shown; none follows the newest output.
  std::optional<std::size_t> offset;
  std::vector<std::string> permission;  // the question's lines; empty when none
  std::vector<std::string> input;       // the input box's lines
  std::size_t cursor_row = 0;           // in `input`
  std::size_t cursor_column = 0;        // characters before the cursor
  std::string status;
};

// The rows `text` takes at `width` cells.
std::vector<std::string> wrap_plain(const std::string& text, std::size_t width);

struct PlainLayout {
  std::optional<terminal::Position> cursor;  // none: hidden
  std::size_t viewport = 0;                  // rows the transcript had
  std::size_t content = 0;                   // rows the transcript takes
};

// Draws `frame` into the blank `buffer`.
PlainLayout draw_plain(const PlainFrame& frame, terminal::Buffer& buffer);

}  // namespace vesk::tui
