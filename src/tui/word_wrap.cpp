/*
 * Turns plain text into styled terminal rows that fit a cell width. push_block cuts the text at
 * line feeds, expands tabs in each piece, and greedily wraps it by cells, then emits one Line per
 * row under the prefix or an equally wide indent.
 */
#include "tui/word_wrap.hpp"

#include <algorithm>

#include "terminal/grapheme.hpp"
#include "terminal/wrap.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;

using terminal::display_width;

}  // namespace

std::vector<std::string_view> split_lf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string> wrap_words_by_cells(std::string_view text, std::size_t width) {
  // A width of zero is treated as one cell, so every cluster still lands in some row.
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> rows;
  std::string row;
  std::size_t used = 0;
  auto finish = [&] {
    rows.push_back(std::move(row));
    row.clear();
    used = 0;
  };
  std::size_t start = 0;
  while (true) {
    // Each single space ends a word, so a run of spaces gives empty words of zero cells; these
    // keep the spaces inside a row but add nothing at a row's start.
    const auto sp = text.find(' ', start);
    const std::string_view word = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    const std::size_t cells = display_width(word);
    // Width 5, "ab cdef": after "ab", used is 2, and 2 + 1 + 4 > 5 starts a new row, giving "ab"
    // and "cdef".
    if (!row.empty() && used + 1 + cells > width) finish();
    if (cells <= width) {
      if (!row.empty()) row += ' ', ++used;
      row.append(word);
      used += cells;
    } else {
      for (const auto& cluster : terminal::cluster_spans(word)) {
        if (!row.empty() && used + cluster.width > width) finish();
        row.append(word.substr(cluster.begin, cluster.end - cluster.begin));
        used += cluster.width;
      }
    }
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  // The last row is pushed even when empty, so empty text still gives one row.
  rows.push_back(std::move(row));
  return rows;
}

std::vector<std::string> wrap_block_line(std::string_view line, std::size_t width) {
  if (line.find('\t') == std::string_view::npos) return wrap_words_by_cells(line, width);
  return wrap_words_by_cells(terminal::expand_tabs(line), width);
}

void push_block(std::vector<Line>& lines, std::string_view prefix, std::string_view text, const TextStyle& style,
                std::size_t width) {
  const std::size_t n = display_width(prefix);
  const std::string indent(n, ' ');
  // Room never drops below one cell, even when the prefix is as wide as the width.
  const std::size_t room = width > n ? width - n : 1;
  bool first = true;
  for (auto piece : split_lf(text)) {
    for (auto& row : wrap_block_line(piece, room)) {
      if (style.bg) {
        const std::size_t cells = display_width(row);
        // With a background colour, the row is padded to the full room so the colour spans it
        // evenly.
        if (cells < room) row.append(room - cells, ' ');
      }
      lines.push_back(Line({Span{first ? std::string(prefix) : indent, style}, Span{std::move(row), style}}));
      first = false;
    }
  }
}

}  // namespace vesk::tui::draw
