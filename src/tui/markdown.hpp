// The model's Markdown replies as styled terminal lines: headings keep their
// "#" marks, quotes show "> ", list items "- " or their number, code is
// yellow and unboxed, tables are grids of box-drawing rules (or a plain list
// when the room is too narrow). No boxes, checkboxes, language labels or HTML.
//
//   auto lines = markdown::render(reply, 80, {});
//
// The text is parsed into a flat list of events first (parse), then laid
// out (render_events); callers that redraw the same text keep the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/text.hpp"

namespace vesk::tui::draw::markdown {

struct Event {
  enum class Kind : std::uint8_t {
    heading_start,  // level
    heading_end,
    paragraph_start,
    paragraph_end,
    quote_start,
    quote_end,
    code_block,  // text: the block's raw content
    list_start,  // start: none for a bullet list
    list_end,
    item_start,
    item_end,
    emphasis_start,
    emphasis_end,
    strong_start,
    strong_end,
    strike_start,
    strike_end,
    link_start,  // text: the destination
    link_end,
    text,
    code,
    soft_break,
    hard_break,
    rule,
    table_start,  // alignments
    table_end,
    table_head_start,
    table_head_end,
    row_start,
    row_end,
    cell_start,
    cell_end,
  };
  enum class Align : std::uint8_t { none, left, center, right };

  Kind kind = Kind::text;
  std::string_view text;  // into the document's own copy of the texts
  int level = 0;
  std::optional<std::uint64_t> start;
  std::vector<Align> alignments;
};

// Where a top-level block's events begin, and the line (from 1) of the
// text it begins on.
struct Block {
  std::size_t first_event = 0;
  int line = 0;
};

// Parsed text: its events and the one buffer their texts point into, so a
// reply of many short runs costs one allocation for its texts, not one each.
struct Document {
  std::unique_ptr<char[]> texts;
  std::vector<Event> events;
  std::vector<Block> blocks;
};

// The events of `text` (any bytes: ill-formed UTF-8 reads as U+FFFD).
Document parse(std::string_view text);
// The same with tables read or not, whatever the text holds.
Document parse(std::string_view text, bool tables);
// Whether parse reads tables in `text`: not when a line holds a huge row.
bool reads_tables(std::string_view text);
// The lines for parsed events at `width` columns (at least 1).
std::vector<terminal::Line> render_events(const std::vector<Event>& events, std::size_t width,
                                          const terminal::TextStyle& base);
// parse and render_events.
std::vector<terminal::Line> render(std::string_view text, std::size_t width, const terminal::TextStyle& base);

// The lines of a text that only grows at its end (a reply while it
// streams), drawn exactly as render draws them. Blocks the text can no
// longer change are laid out once and kept; each call lays out the rest.
class Stream {
 public:
  std::vector<terminal::Line> render(std::string_view text, std::size_t width, const terminal::TextStyle& base);

 private:
  void restart(std::size_t width, const terminal::TextStyle& base, bool tables);

  std::string done_;  // the text of the kept blocks
  std::vector<terminal::Line> lines_;  // their lines, blank lines after them included
  std::size_t width_ = 0;
  terminal::TextStyle base_;
  bool tables_ = true;
};

// A run of top-level blocks of a long text, as render_in_pieces lays them
// out: enough to lay the same lines out again from the text alone.
struct Piece {
  std::size_t from = 0;    // where its text starts
  std::size_t parsed = 0;  // how many bytes from there are parsed for it
  std::size_t events = 0;  // how many of the parsed events it lays out
  bool tables = true;      // whether the parse reads tables
  std::size_t blanks = 0;  // the blank lines it starts with, left over from the piece before
  std::size_t rows = 0;    // all its lines, those blanks included
};

// The lines of `text` exactly as render draws them, handed to `take` a few
// blocks at a time with the piece they make: the text is parsed and laid out
// about `piece_bytes` at a time (more where one block is longer), so a very
// long reply never has all its events or lines in memory at once. Lines
// from several calls join in order.
void render_in_pieces(std::string_view text, std::size_t width, const terminal::TextStyle& base,
                      std::size_t piece_bytes,
                      const std::function<void(std::vector<terminal::Line>, const Piece&)>& take);
// The lines of one piece of `text`, as render_in_pieces handed them over.
std::vector<terminal::Line> render_piece(std::string_view text, const Piece& piece, std::size_t width,
                                         const terminal::TextStyle& base);

// `text` cut into pieces of at most `width` cells, between clusters (line
// feeds are ordinary characters, drawn as stand-ins); a cluster wider than
// the width stands alone.
std::vector<std::string> wrap_plain(std::string_view text, std::size_t width);

// One table cell's spans wrapped to `width` columns, breaking anywhere;
// a character wider than the column shows as U+FFFD.
std::vector<terminal::Line> wrap_table_cell(const std::vector<terminal::Span>& spans, std::size_t width);

// The lines of the table whose start event is events[at]; `at` is left on
// its end event (or at the end of the list).
std::vector<terminal::Line> layout_table(const std::vector<Event>& events, std::size_t& at,
                                         const terminal::TextStyle& outer, std::string_view prefix,
                                         std::size_t width);

}  // namespace vesk::tui::draw::markdown
