/*
 * Draws styled lines into a Buffer and wraps them to a width. draw_line joins a line's spans into
 * one string, cuts it into clusters with their widths, and writes each cluster with the style of
 * the span it starts in. wrap_line gets the byte range of each row from the wrap routines and cuts
 * the spans to fit it. draw_paragraph and clear_area clip their area to the buffer first.
 */
#include "terminal/paragraph.hpp"

#include <algorithm>
#include <string>

#include "terminal/grapheme.hpp"
#include "terminal/wrap.hpp"

namespace vesk::terminal {

std::uint16_t draw_line(Buffer& buffer, Position at, std::uint16_t max_width, const Line& line) {
  const Size size = buffer.size();
  // A start outside the buffer draws nothing and reports zero columns.
  if (at.row >= size.rows || at.column >= size.columns) return 0;
  // limit is the first column not drawn: at.column + max_width, taken in unsigned so it cannot
  // wrap, capped at the buffer's width.
  const unsigned limit = std::min<unsigned>(size.columns, unsigned{at.column} + max_width);
  // Clusters are found in the joined text, so a combining mark that starts a
  // span still joins the character before it, as it would on the terminal.
  std::string text;
  // span_end[i] is the byte offset in text where span i ends; it maps each cluster back to its
  // span.
  std::vector<std::size_t> span_end;
  for (const auto& span : line.spans) {
    text += span.text;
    span_end.push_back(text.size());
  }
  unsigned column = at.column;
  std::size_t span = 0;
  for (const auto& cluster : cluster_spans(text)) {
    // A cluster that would cross the limit ends the line, so a wide character is never drawn in
    // half; the return counts only the columns drawn.
    if (column + cluster.width > limit) break;
    while (span + 1 < span_end.size() && cluster.begin >= span_end[span]) ++span;
    const auto pos = Position{static_cast<std::uint16_t>(column), at.row};
    // The style combines the line's style, the span's style and the style already in the cell,
    // applied in that order.
    const Style style = line.style.patch(line.spans[span].style).over(buffer.at(pos.column, pos.row).style);
    column += buffer.set_text(pos, std::string_view(text).substr(cluster.begin, cluster.end - cluster.begin), style,
                              cluster.width);
  }
  return static_cast<std::uint16_t>(column - at.column);
}

std::vector<Line> wrap_line(const Line& line, std::uint16_t width, Wrap wrap) {
  if (wrap == Wrap::none) return {line};
  const std::string text = line.text();
  const auto rows = wrap == Wrap::words ? wrap_words_by_columns(text, width) : wrap_anywhere(text, width);
  std::vector<Line> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Line piece({}, line.style);
    std::size_t span_begin = 0;
    for (const auto& span : line.spans) {
      const std::size_t span_end = span_begin + span.text.size();
      // Each row is a byte range in the joined text, and each span contributes only its overlap:
      // with spans "ab" and "cde", the row [1,4) gets "b" and "cd".
      const std::size_t from = std::max(span_begin, row.begin);
      const std::size_t to = std::min(span_end, row.end);
      if (from < to) piece.spans.push_back(Span{span.text.substr(from - span_begin, to - from), span.style});
      span_begin = span_end;
    }
    out.push_back(std::move(piece));
  }
  return out;
}

std::vector<Line> wrap_lines(std::span<const Line> lines, std::uint16_t width, Wrap wrap) {
  std::vector<Line> out;
  for (const auto& line : lines) {
    auto rows = wrap_line(line, width, wrap);
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

// skip is the index of the first line drawn; drawing stops at the area's bottom or at the end of
// the lines.
void draw_paragraph(Buffer& buffer, const Rect& area, std::span<const Line> lines, std::size_t skip) {
  const Rect inside = area.intersection(area_of(buffer));
  for (std::uint16_t row = 0; row < inside.height; ++row) {
    const std::size_t index = skip + row;
    if (index >= lines.size()) break;
    draw_line(buffer, Position{inside.x, static_cast<std::uint16_t>(inside.y + row)}, inside.width, lines[index]);
  }
}

void clear_area(Buffer& buffer, const Rect& area) {
  const Rect inside = area.intersection(area_of(buffer));
  // Every row of the clipped area is overwritten with spaces in the default Style.
  const std::string blanks(inside.width, ' ');
  for (std::uint16_t row = inside.y; row < inside.bottom(); ++row) {
    buffer.set_text(Position{inside.x, row}, blanks, Style{});
  }
}

}  // namespace vesk::terminal
