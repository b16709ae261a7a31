// Word wrap for the transcript's plain text blocks: prompts, errors, notices,
// tool details and command output. Counts characters, not columns; the
// Markdown renderer lays out replies on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/text.hpp"

namespace vesk::tui::draw {

// `text` cut at each line feed; a final line feed leaves an empty last piece.
std::vector<std::string_view> split_lf(std::string_view text);
// Greedy word wrap counting characters; runs of spaces survive inside a row.
std::vector<std::string> wrap_words_by_characters(std::string_view text, std::size_t width);
// `text` under `prefix`, wrapped to `width`, later rows indented as wide.
void push_block(std::vector<terminal::Line>& lines, std::string_view prefix, std::string_view text,
                const terminal::TextStyle& style, std::size_t width);

}  // namespace vesk::tui::draw
