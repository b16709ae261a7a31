/*
 * Maps screen columns to the characters of recorded rows through grapheme clusters, and builds the
 * selection state and link lookup on top of that mapping. clusters_of splits a row into clusters
 * with their character, byte and cell extents, and cluster_at walks their widths to find the
 * cluster under a column; spans, char_at_cell and link_at all rely on this pair. Selection
 * positions are character indices, so chars converts them back to bytes whenever text is cut out.
 * Calls must come as press, then drag, then release: drag does nothing without the anchor that
 * press sets, and release yields text only after a real drag.
 */
#include "tui/selection.hpp"

#include <algorithm>

#include "support/utf8.hpp"
#include "terminal/grapheme.hpp"

namespace vesk::tui::selection {
namespace {

// One drawn cluster of a row: its characters, bytes and cells.
struct Cluster {
  // Characters [first_char, end_char) and bytes [begin_byte, end_byte) of the cluster within its
  // row; cells is its display width as cluster_spans reports it.
  std::size_t first_char = 0;
  std::size_t end_char = 0;
  std::size_t begin_byte = 0;
  std::size_t end_byte = 0;
  std::size_t cells = 1;
};

// Each cluster's first_char is the running total of the characters before it, so a combining mark
// adds to its base's cluster and does not start a new one; for "漢字x" the clusters cover characters
// [0,1), [1,2) and [2,3) with widths 2, 2 and 1.
std::vector<Cluster> clusters_of(std::string_view text) {
  std::vector<Cluster> out;
  std::size_t chars = 0;
  for (const auto& span : terminal::cluster_spans(text)) {
    const std::size_t n = support::utf8::count_chars(text.substr(span.begin, span.end - span.begin));
    out.push_back(Cluster{chars, chars + n, span.begin, span.end, span.width});
    chars += n;
  }
  return out;
}

// The cluster drawn under `column`, if the text reaches that far.
std::optional<Cluster> cluster_at(const std::vector<Cluster>& clusters, std::size_t column) {
  // Widths are summed until the total passes the column, so a wide cluster answers for both of its
  // cells; for "漢字x", columns 0 and 1 give 漢, columns 2 and 3 give 字, column 4 gives x, and column
  // 5 gives none.
  std::size_t cells = 0;
  for (const auto& c : clusters) {
    cells += c.cells;
    if (cells > column) return c;
  }
  return std::nullopt;
}

// Byte offset of character `index` of `text` (the size past the end).
std::size_t byte_of_char(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  // A byte that does not decode still advances by one, so the loop always moves forward; an index
  // past the end stops at the text's size.
  for (std::size_t i = 0; i < index && pos < text.size(); ++i) {
    const auto decoded = support::utf8::decode_at(text, pos);
    pos += decoded ? decoded->length : 1;
  }
  return std::min(pos, text.size());
}

std::string_view chars(std::string_view text, std::size_t first, std::size_t end) {
  // The end offset is counted inside the suffix that starts at `from`, so only end - first more
  // characters are walked; both ends are clamped to the text.
  const std::size_t from = byte_of_char(text, first);
  const std::size_t to = from + byte_of_char(text.substr(from), end - first);
  return text.substr(from, to - from);
}

std::string trim_end(std::string_view text) { return std::string(support::utf8::trim_white_space_end(text)); }

// Rows hold text as shown, where a control character or a bad byte became a
// stand-in; an address holding one was not the address it looks like.
bool is_control(char32_t cp) {
  return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x2400 && cp <= 0x2421) || cp == 0xfffd;
}

// `candidate` with trailing punctuation and unbalanced closers cut away.
std::string_view trim_link(std::string_view candidate) {
  constexpr std::string_view kTrailing = ".,!\"':;>?";
  for (;;) {
    if (candidate.empty()) return candidate;
    const char last = candidate.back();
    if (kTrailing.find(last) != std::string_view::npos) {
      candidate.remove_suffix(1);
      continue;
    }
    char opener = 0;
    if (last == ')') opener = '(';
    if (last == ']') opener = '[';
    if (last == '}') opener = '{';
    if (opener == 0) return candidate;
    // Both counts cover the whole candidate, so a closer is kept only while the candidate has at
    // least as many of its openers.
    const auto closers = std::count(candidate.begin(), candidate.end(), last);
    const auto openers = std::count(candidate.begin(), candidate.end(), opener);
    if (closers <= openers) return candidate;
    candidate.remove_suffix(1);
  }
}

// The candidate link starting at `at` (up to white space), or none when it
// holds a control character.
std::optional<std::string_view> candidate_at(std::string_view text, std::size_t at) {
  std::size_t pos = at;
  // The scan stops at the first white space; a byte that does not decode, or a control code point
  // before that point, rejects the whole candidate.
  while (pos < text.size()) {
    const auto decoded = support::utf8::decode_at(text, pos);
    if (!decoded) return std::nullopt;
    if (support::utf8::is_white_space(decoded->code_point)) break;
    if (is_control(decoded->code_point)) return std::nullopt;
    pos += decoded->length;
  }
  return text.substr(at, pos - at);
}

}  // namespace

void Selection::clear() {
  // The rows and bounds are kept, so highlight and release still find the frame's text afterwards.
  range.reset();
  anchor.reset();
  dragging = false;
}

void Selection::add_rows(std::uint16_t top, const std::vector<std::string>& texts) {
  // At most 65536 rows are taken. top + i is added in size_t and clamped to 65535, so rows beyond
  // the screen all land on row 65535 and each overwrites the one before: starting at 65534 with a,
  // b and c leaves a on 65534 and c on 65535.
  const std::size_t n = std::min<std::size_t>(texts.size(), 65536);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<std::uint16_t>(std::min<std::size_t>(top + i, UINT16_MAX));
    rows[row] = texts[i];
  }
}

void Selection::press(CellPos cell) {
  // dragging is cleared here so that drag can tell a click from a real movement.
  anchor = cell;
  range.reset();
  dragging = false;
}

void Selection::drag(CellPos cell) {
  if (!anchor) return;
  // Only the first move onto the anchor's own cell is ignored; once dragging has started,
  // returning to the anchor keeps a one-cell range.
  if (cell == *anchor && !dragging) return;
  dragging = true;
  range = std::pair{*anchor, cell};
}

std::vector<RowSpan> Selection::spans() const {
  std::vector<RowSpan> out;
  if (!range) return out;
  auto [start, end] = *range;
  // Both ends are ordered in reading order, so a backward drag gives the same spans as a forward
  // one.
  if (end.row < start.row || (end.row == start.row && end.column < start.column)) std::swap(start, end);
  // Only rows recorded in the last frame are visited, so rows missing between the ends add nothing
  // to the selection.
  for (auto it = rows.lower_bound(start.row); it != rows.end() && it->first <= end.row; ++it) {
    const auto& [row, text] = *it;
    const auto clusters = clusters_of(text);
    // Rows between the two ends are taken whole. A start column past the text gives first = n,
    // which leaves that row empty; for "hello world   " started at column 6 and "second row" ended
    // at column 5, the spans are characters [6,14) and [0,6).
    const std::size_t n = clusters.empty() ? 0 : clusters.back().end_char;
    std::size_t first = 0;
    if (row == start.row) {
      const auto at = cluster_at(clusters, start.column);
      first = at ? at->first_char : n;
    }
    std::size_t last = n;
    if (row == end.row) {
      // The cell under the pointer is part of the selection.
      const auto at = cluster_at(clusters, end.column);
      last = at ? at->end_char : n;
    }
    // bounds narrow the span to the row's selectable characters, and a row left empty by them is
    // dropped by the first < last test.
    if (const auto b = bounds.find(row); b != bounds.end()) {
      first = std::max(first, b->second.first);
      last = std::min(last, b->second.second);
    }
    if (first < last) out.push_back(RowSpan{row, first, last});
  }
  return out;
}

terminal::Line Selection::highlight(std::uint16_t row, terminal::Line line) const {
  std::optional<RowSpan> span;
  // The spans are computed again on every call; the line's spans must hold the same characters as
  // the recorded row, or the highlight lands on the wrong characters.
  for (const auto& s : spans()) {
    if (s.row == row) span = s;
  }
  if (!span) return line;
  std::vector<terminal::Span> pieces;
  std::size_t at = 0;  // characters before the current span
  for (auto& piece : line.spans) {
    const std::size_t n = support::utf8::count_chars(piece.text);
    // Each piece of the line is split into up to three parts, before, inside and after the
    // selection, measured in characters relative to `at`; a selection of [1,3) over the pieces
    // "ab" and "漢cd" gives "a", reversed "b", reversed "漢" and "cd".
    const std::size_t lo = std::clamp(span->first, at, at + n) - at;
    const std::size_t hi = std::clamp(span->end, at, at + n) - at;
    const auto push = [&](std::size_t from, std::size_t to, bool selected) {
      if (from >= to) return;
      auto style = selected ? piece.style.adding(terminal::attr::kReverse) : piece.style;
      pieces.push_back(terminal::Span{std::string(chars(piece.text, from, to)), style});
    };
    push(0, lo, false);
    push(lo, hi, true);
    push(hi, n, false);
    at += n;
  }
  line.spans = std::move(pieces);
  return line;
}

std::optional<std::string> Selection::release() {
  // The anchor always goes. Without a drag, the range goes too, so a plain click leaves no
  // highlight.
  anchor.reset();
  const bool dragged = std::exchange(dragging, false);
  if (!dragged) {
    range.reset();
    return std::nullopt;
  }
  std::string text;
  bool first = true;
  for (const auto& span : spans()) {
    if (!first) text += '\n';
    first = false;
    // spans only returns recorded rows, so rows.at finds every row it asks for. Each row is
    // trimmed at its end, and then the joined text is trimmed as well, so a selection of only
    // blanks yields nothing and drops the range.
    text += trim_end(chars(rows.at(span.row), span.first, span.end));
  }
  text = trim_end(text);
  if (text.empty()) {
    range.reset();
    return std::nullopt;
  }
  return text;
}

std::size_t char_at_cell(std::string_view text, std::uint16_t column) {
  const auto clusters = clusters_of(text);
  if (const auto at = cluster_at(clusters, column)) return at->first_char;
  // Past the text, or for empty text, the result is the character count, which is 0 for empty
  // text.
  return clusters.empty() ? 0 : clusters.back().end_char;
}

std::optional<std::string> link_at(const std::map<std::uint16_t, std::string>& rows, std::uint16_t row,
                                   std::uint16_t column) {
  const auto found = rows.find(row);
  if (found == rows.end()) return std::nullopt;
  const std::string_view text = found->second;
  // The clicked cluster's first byte is compared with every "http" occurrence that carries a full
  // scheme prefix.
  const auto under = cluster_at(clusters_of(text), column);
  if (!under) return std::nullopt;
  const std::size_t p = under->begin_byte;
  for (std::size_t at = text.find("http"); at != std::string_view::npos; at = text.find("http", at + 1)) {
    const std::string_view rest = text.substr(at);
    std::size_t prefix = 0;
    if (rest.starts_with("https://")) prefix = 8;
    else if (rest.starts_with("http://")) prefix = 7;
    if (prefix == 0) continue;
    const auto candidate = candidate_at(text, at);
    if (!candidate) continue;
    const auto link = trim_link(*candidate);
    if (link.size() > prefix && p >= at && p < at + link.size()) return std::string(link);
  }
  return std::nullopt;
}

std::string visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The replacement of controls and bad bytes comes from terminal::graphemes; this function only
  // joins the text of the clusters it yields.
  for (const auto& g : terminal::graphemes(text)) out += g.text;
  return out;
}

terminal::Line visible_line(const terminal::Line& line) {
  // Only the texts change; each span keeps its style.
  terminal::Line out = line;
  for (auto& span : out.spans) span.text = visible_text(span.text);
  return out;
}

}  // namespace vesk::tui::selection
