/*
 * Lays a markdown table out as terminal lines. layout_table reads the events from a table_start to
 * its table_end and builds each cell from spans styled through a stack of text styles. It then
 * draws either a box-line grid whose column widths are shrunk to fit, or, when the room is too
 * small for that, every cell's lines one below another. wrap_table_cell breaks a cell's spans into
 * lines by the display width of grapheme clusters and serves both forms. Every line begins with
 * the caller's prefix, cut so the table keeps at least one column.
 */
#include <algorithm>

#include "support/utf8.hpp"
#include "terminal/grapheme.hpp"
#include "tui/markdown.hpp"

namespace vesk::tui::draw::markdown {
namespace {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;
using Kind = Event::Kind;
using Cell = std::vector<Span>;
using Row = std::vector<Cell>;

// Gives the display cells a cell takes on one line: the sum of its spans' widths.
std::size_t cell_width(const Cell& cell) {
  std::size_t w = 0;
  for (const auto& s : cell) w += terminal::display_width(s.text);
  return w;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::vector<Line> wrap_table_cell(const std::vector<Span>& spans, std::size_t width) {
  // A width of 0 is treated as 1, so each line can hold at least one cell.
  width = std::max<std::size_t>(width, 1);
  std::vector<Line> out;
  Line line;
  std::size_t used = 0;
  for (const auto& span : spans) {
    if (span.text.empty()) continue;
    std::string piece;
    for (const auto& c : terminal::cluster_spans(span.text)) {
      // A line breaks only when it already holds something, so a cluster never breaks onto a line
      // of its own with an empty line left before it. The part of the span gathered so far keeps
      // the span's style on the line being closed.
      if (used > 0 && used + c.width > width) {
        if (!piece.empty()) line.spans.push_back(Span{std::move(piece), span.style}), piece.clear();
        out.push_back(std::move(line));
        line = Line();
        used = 0;
      }
      // A cluster wider than the whole width fits on no line, so it shows as U+FFFD, counted as
      // one cell. With width 1, a two-cell character becomes the replacement and the next cluster
      // starts a new line.
      if (c.width > width) {
        piece += "\xEF\xBF\xBD";
        used += 1;
      } else {
        piece.append(span.text, c.begin, c.end - c.begin);
        used += c.width;
      }
    }
    line.spans.push_back(Span{std::move(piece), span.style});
  }
  // The last line is always added, so empty input gives one empty line.
  out.push_back(std::move(line));
  return out;
}

// On entry, at must point at a table_start, whose alignments give the column count. It is left on
// the table_end event, or at the end of events when none comes.
std::vector<Line> layout_table(const std::vector<Event>& events, std::size_t& at, const TextStyle& outer,
                               std::string_view prefix, std::size_t width) {
  const auto alignments = events[at].alignments;
  std::vector<TextStyle> styles{outer};
  // Falls back to outer if more ends than starts have emptied the stack.
  auto current = [&] { return styles.empty() ? outer : styles.back(); };
  auto pop = [&] {
    if (!styles.empty()) styles.pop_back();
  };
  Cell cell;
  Row row;
  std::vector<Row> rows;
  for (++at; at < events.size(); ++at) {
    const Event& e = events[at];
    if (e.kind == Kind::table_end) break;
    switch (e.kind) {
      // Header cells are bold; the header's end closes its row like row_end and drops that style.
      case Kind::table_head_start: styles.push_back(outer.adding(terminal::attr::kBold)); break;
      case Kind::table_head_end:
        rows.push_back(std::move(row)), row.clear();
        pop();
        break;
      case Kind::row_end: rows.push_back(std::move(row)), row.clear(); break;
      case Kind::cell_end: row.push_back(std::move(cell)), cell.clear(); break;
      case Kind::emphasis_start: styles.push_back(current().adding(terminal::attr::kItalic)); break;
      case Kind::strong_start: styles.push_back(current().adding(terminal::attr::kBold)); break;
      case Kind::strike_start: styles.push_back(current().adding(terminal::attr::kCrossedOut)); break;
      case Kind::emphasis_end:
      case Kind::strong_end:
      case Kind::strike_end: pop(); break;
      case Kind::text: cell.push_back(Span{std::string(e.text), current()}); break;
      case Kind::code: {
        TextStyle s = current();
        s.fg = terminal::colors::kYellow;
        cell.push_back(Span{std::string(e.text), s});
        break;
      }
      // Breaks inside a cell become one space, since a cell is gathered as a single run.
      case Kind::soft_break:
      case Kind::hard_break: cell.push_back(Span{" ", current()}); break;
      default: break;
    }
  }

  const std::size_t n = alignments.size();
  std::vector<Line> out;
  // A table with no columns draws nothing, though at has already moved past its events.
  if (n == 0) return out;
  // The prefix, cut so at least one column is left for the table.
  std::string t;
  std::size_t tw = 0;
  for (const auto& c : terminal::cluster_spans(prefix)) {
    // Keeps prefix clusters while they fit in width - 1; with width 10, a 2-cell prefix is kept
    // whole, leaving room 8.
    if (tw + c.width > (width > 0 ? width - 1 : 0)) break;
    t.append(prefix.substr(c.begin, c.end - c.begin));
    tw += c.width;
  }
  const std::size_t room = width > tw ? width - tw : 0;
  TextStyle border = outer;
  border.fg = terminal::colors::kDarkGray;

  // Each column starts at 1 cell, so empty columns still get space; cells past n in a row are
  // ignored.
  std::vector<std::size_t> widths(n, 1);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < std::min(n, r.size()); ++i) widths[i] = std::max(widths[i], cell_width(r[i]));
  }

  // The grid needs 3 cells per column (two spaces and a border) plus the left border, and one
  // content cell per column: 4n+1 in all. Below that, every cell's wrapped lines are stacked at
  // the full room, each behind the prefix; with 2 columns and room 8, this path is taken.
  if (room <= 4 * n) {
    for (const auto& r : rows) {
      for (const auto& c : r) {
        for (auto& l : wrap_table_cell(c, room)) {
          Line line({Span{t, {}}});
          for (auto& s : l.spans) line.spans.push_back(std::move(s));
          out.push_back(std::move(line));
        }
      }
    }
    return out;
  }

  // Here room > 4n, so budget is at least n and shrinking can always reach a fit.
  const std::size_t budget = room - 3 * n - 1;
  std::size_t total = 0;
  for (auto w : widths) total += w;
  // Takes one cell at a time from the widest column, the last of equal ones on a tie: widths {5,5}
  // with budget 8 become {5,4}, then {4,4}.
  while (total > budget) {
    std::size_t widest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (widths[i] >= widths[widest]) widest = i;
    }
    if (widths[widest] <= 1) break;
    --widths[widest];
    --total;
  }

  const Cell empty;
  for (std::size_t ri = 0; ri < rows.size(); ++ri) {
    std::vector<std::vector<Line>> wrapped(n);
    // A row is as tall as its tallest wrapped cell; shorter cells are padded with blank lines.
    std::size_t height = 0;
    for (std::size_t i = 0; i < n; ++i) {
      wrapped[i] = wrap_table_cell(i < rows[ri].size() ? rows[ri][i] : empty, widths[i]);
      height = std::max(height, wrapped[i].size());
    }
    for (std::size_t k = 0; k < height; ++k) {
      Line line({Span{t, {}}, Span{"│", border}});
      for (std::size_t i = 0; i < n; ++i) {
        static const Line kNone;
        const Line& l = k < wrapped[i].size() ? wrapped[i][k] : kNone;
        const std::size_t lw = l.width();
        // Slack is placed by alignment: right puts it all before the text, center puts half
        // before, rounded down, and the others put it after. A 5-wide centred column holding 2
        // cells of text gets 2 spaces before and 3 after, padding included.
        const std::size_t slack = widths[i] > lw ? widths[i] - lw : 0;
        std::size_t lead = 0;
        if (alignments[i] == Event::Align::right) lead = slack;
        if (alignments[i] == Event::Align::center) lead = slack / 2;
        line.spans.push_back(Span{std::string(lead + 1, ' '), {}});
        for (const auto& s : l.spans) line.spans.push_back(s);
        line.spans.push_back(Span{std::string(slack - lead + 1, ' '), {}});
        line.spans.push_back(Span{"│", border});
      }
      out.push_back(std::move(line));
    }
    // A separator follows the first row, header or not. Each column gets widths+2 dashes to match
    // its padding.
    if (ri == 0) {
      std::string sep = "├";
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) sep += "┼";
        sep += repeat("─", widths[i] + 2);
      }
      sep += "┤";
      out.push_back(Line({Span{t, {}}, Span{std::move(sep), border}}));
    }
  }
  return out;
}

}  // namespace vesk::tui::draw::markdown
