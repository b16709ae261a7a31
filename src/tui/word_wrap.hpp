// Word wrap for the transcript's plain text blocks: prompts, errors, notices,
// tool details and command output. Counts cells, as the terminal draws them,
// so a row of wide characters is as full as a row of narrow ones and never
// passes the width; the Markdown renderer lays out replies on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/text.hpp"

namespace vesk::tui::draw {

// `text` cut at each line feed; a final line feed leaves an empty last piece.
std::vector<std::string_view> split_lf(std::string_view text);
// Greedy word wrap counting cells; runs of spaces survive inside a row,
// leading spaces do not. A word wider than the width is broken between
// clusters; a cluster wider than the width stands alone in its row.
std::vector<std::string> wrap_words_by_cells(std::string_view text, std::size_t width);
// One line of a block (no line feeds) as it is drawn: its tabs turned into
// spaces up to the next tab stop, then wrapped by wrap_words_by_cells.
std::vector<std::string> wrap_block_line(std::string_view line, std::size_t width);
// `text` under `prefix`, wrapped to `width` cells, later rows indented as
// wide; tabs become spaces up to the next tab stop of their line.
void push_block(std::vector<terminal::Line>& lines, std::string_view prefix, std::string_view text,
                const terminal::TextStyle& style, std::size_t width);

}  // namespace vesk::tui::draw
