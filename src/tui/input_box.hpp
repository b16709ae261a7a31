// InputBox: the multi-line prompt being typed in the interactive session. It
// keeps lines of text and a cursor and offers the editing operations the key
// and paste handlers call; drawing asks it where the cursor stands and how
// many rows it needs at a width. It writes nothing to the terminal.
//
// Positions are characters (Unicode scalar values), not bytes or cells, except
// the byte range of replace_line_range. The fields are public: the app moves
// the cursor to column 0 and clears the box by setting them directly.
//
//   InputBox box;
//   box.insert_str(pasted);            // keeps tabs; line breaks split lines
//   auto [row, cells] = box.cursor_display();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/wrap.hpp"

namespace vesk::tui::input {

// Where the cursor is drawn: its line (or wrapped row) and the cells before it.
struct CursorCell {
  std::size_t row = 0;
  std::size_t column = 0;
  bool operator==(const CursorCell&) const = default;
};

class InputBox {
 public:
  // No lines at all means an empty prompt, as does one empty line. Every
  // operation that writes adds the first line when there is none.
  std::vector<std::string> lines;
  std::size_t row = 0;
  // May exceed the line's length; it then counts as the end of the line.
  std::size_t column = 0;

  // Typed input: control characters are dropped.
  void insert_char(char32_t c);
  void insert_text(std::string_view text);
  // Pasted or recalled text: "\r\n", "\r" and "\n" each break the line;
  // everything else, tabs and other control characters included, is kept
  // as text (drawing shows control characters as harmless stand-ins).
  void insert_str(std::string_view text);
  void insert_newline();

  void backspace();
  // Removes the character under the cursor, or at the end of a line joins
  // the next line to it.
  void delete_char();
  void delete_word_before();
  void kill_to_end();
  void kill_to_start();

  void move_left();
  void move_right();
  void move_home() { column = 0; }
  void move_end();
  void move_word_left();
  void move_word_right();
  // To the same column (or the line's end) of the line above or below;
  // false, with nothing moved, on the first or last line.
  bool move_up();
  bool move_down();

  // Replaces bytes [start, end) of the current line with `text` (kept as it
  // is) and puts the cursor after it. A range that is not on character
  // boundaries of the line changes nothing.
  void replace_line_range(std::size_t start, std::size_t end, std::string_view text);
  // Replaces everything: lines split at "\n" (a "\r" before it dropped), one
  // empty line after a final "\n" or for an empty text; the cursor goes to
  // the end of the last line.
  void set_text(std::string_view text);

  // The lines joined with "\n".
  std::string text() const;
  // text(), leaving the box empty.
  std::string take_text();
  void clear();
  // True when any line holds a character.
  bool has_text() const;

  std::optional<char32_t> char_before() const;
  // The cursor's line and the cells its line takes before it.
  CursorCell cursor_display() const;

  // The rows drawing shows at `width` cells: each line broken between any
  // two clusters so no row passes the width; an empty box gives one empty
  // row. wrapped_rows() is their number; wrapped_lines_between() the rows
  // [first, first + count) of them, what a frame shows.
  std::vector<std::string> wrapped_lines(std::uint16_t width) const;
  std::vector<std::string> wrapped_lines_between(std::uint16_t width, std::size_t first, std::size_t count) const;
  std::size_t wrapped_rows(std::uint16_t width) const;
  // The cursor's row among those wrapped rows and its cell in that row. At a
  // break the cursor stands at the start of the next row.
  CursorCell wrapped_cursor(std::uint16_t width) const;

 private:
  // A line as last wrapped, and its rows. Every frame asks for the rows of
  // every line: a line that did not change keeps its rows, and one that did
  // is wrapped again only from the row its first changed byte is in, so
  // typing beside a long pasted line costs the rows after the cursor.
  struct WrappedLine {
    std::string text;
    std::vector<terminal::WrappedRow> rows;
  };
  const std::vector<terminal::WrappedRow>& rows_of(std::size_t r, std::uint16_t width) const;
  // rows_of's cache, one entry a line. Mutable because drawing reads the box
  // through its const queries, whose answers the cache never changes. A width
  // other than wrapped_width_ drops every entry; an entry whose text is not
  // its line's (the line was edited, or lines were added or taken out before
  // it) is wrapped again from the row its first changed byte is in.
  mutable std::vector<WrappedLine> wrapped_;
  mutable std::uint16_t wrapped_width_ = 0;

  std::string& current_line();
  std::string_view line_at(std::size_t r) const;
  std::size_t line_chars(std::size_t r) const;
  std::size_t cursor_byte() const;
  void insert_raw(std::string_view text);
};

}  // namespace vesk::tui::input
