/*
 * Lays out diff-like text as terminal lines and records a selection bound for each. Two row shapes
 * are parsed into a right-aligned number label, body text and a +/- marker. The side-by-side shape
 * has a marker, an old-number column, a second marker, a new-number column, then text; the short
 * shape has a marker, a blank, a number, then text. Any other line is kept as raw text.
 * push_diff_block first finds one column width that every numbered-looking line agrees on. It then
 * wraps each body by grapheme cluster into rows coloured by marker, appending each row to `lines`
 * and its selectable range to `bounds`.
 */
#include "tui/diff_view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "terminal/grapheme.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;

bool boundary(std::string_view s, std::size_t pos) {
  // True at the end of the string or on any byte that is not a UTF-8 continuation byte (10xxxxxx),
  // so cutting there never splits a character.
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number column: spaces then at least one digit; returns the digits.
std::optional<std::string_view> number_column(std::string_view col) {
  const auto first = col.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto digits = col.substr(first);
  if (!std::ranges::all_of(digits, is_digit)) return std::nullopt;
  return digits;
}
bool blank_column(std::string_view col) { return col.find_first_not_of(' ') == std::string_view::npos; }

// " 12 text", "+ 7 text": a marker, a blank, blanks, digits, a blank.
std::optional<DiffColumns> short_numbered(std::string_view line) {
  // The line needs a marker of ' ', '+' or '-', a blank, optional blanks, at least one digit and a
  // blank. "+ 7 text" gives label "7+ ", text "text" and marker '+'.
  if (line.size() < 4 || (line[0] != ' ' && line[0] != '+' && line[0] != '-') || line[1] != ' ') return std::nullopt;
  std::size_t pos = 2;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t digits = pos;
  while (pos < line.size() && is_digit(line[pos])) ++pos;
  if (pos == digits || pos >= line.size() || line[pos] != ' ') return std::nullopt;
  return DiffColumns{fmt::format("{}{} ", line.substr(2, pos - 2), line[0]), std::string(line.substr(pos + 1)), line[0]};
}

std::vector<std::string_view> split_lines_for_width(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // For width detection a trailing '\r' is dropped, and a trailing newline adds no empty piece;
    // empty text gives no lines.
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    out.push_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Here every '\n' ends a piece, so a trailing newline gives a final empty row and empty text gives
// one empty piece.
std::vector<std::string_view> split_every_lf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string tabs_expanded(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') out += "    ";
    else out += c;
  }
  return out;
}

bool is_separator(std::string_view line) {
  return support::utf8::trim_white_space(support::utf8::decode_lossy(line)) == "⋮";
}

}  // namespace

std::optional<DiffColumns> diff_columns(std::string_view line, std::size_t w) {
  if (w == 0 || w > 65535) return std::nullopt;
  if (line.size() <= w + 2) return std::nullopt;
  for (std::size_t p : {std::size_t{1}, w + 1, w + 3, 2 * w + 3}) {
    if (!boundary(line, p)) return std::nullopt;
  }
  if (line.size() < 2 * w + 5 || !boundary(line, 2 * w + 5)) return std::nullopt;
  const char first = line[0];
  const char second = line[w + 2];
  if (line[w + 1] != ' ' || line[2 * w + 3] != ' ' || line[2 * w + 4] != ' ') return std::nullopt;
  const auto old_col = line.substr(1, w);
  const auto new_col = line.substr(w + 3, w);
  std::optional<std::string_view> shown;
  char marker = ' ';
  // An unchanged row needs numbers in both columns and is labelled with the new one; marker pairs
  // other than the three handled here give none.
  if (first == ' ' && second == ' ') {
    if (!number_column(old_col)) return std::nullopt;
    shown = number_column(new_col);
  } else if (first == ' ' && second == '+') {
    if (!blank_column(old_col)) return std::nullopt;
    shown = number_column(new_col);
    marker = '+';
  } else if (first == '-' && second == ' ') {
    if (!blank_column(new_col)) return std::nullopt;
    shown = number_column(old_col);
    marker = '-';
  }
  if (!shown) return std::nullopt;
  return DiffColumns{fmt::format("{:>{}}{} ", *shown, w, marker), std::string(line.substr(2 * w + 5)), marker};
}

std::optional<std::size_t> diff_row_width(std::string_view line) {
  std::size_t k = 0;
  while (k < line.size() && (line[k] == ' ' || line[k] == '+' || line[k] == '-' || is_digit(line[k]))) ++k;
  if (k < 2) return std::nullopt;
  // The smallest width that parses wins, trying widths up to half the leading run of blanks,
  // markers and digits.
  for (std::size_t w = 1; w <= k / 2; ++w) {
    if (diff_columns(line, w)) return w;
  }
  return std::nullopt;
}

void push_diff_block(std::vector<Line>& lines, std::vector<SelectionBounds>& bounds, std::string_view prefix,
                     std::string_view text, std::size_t width, Theme theme) {
  const std::size_t full = terminal::display_width(prefix);
  // The prefix keeps at most width - 2 cells; when it does not fit, the first row gets blanks of
  // that truncated width instead.
  const std::size_t n = std::min(full, width >= 2 ? width - 2 : 0);
  const std::string indent(n, ' ');
  // Room never drops below one cell, so wrapping always makes progress.
  const std::size_t room = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(width) - static_cast<std::ptrdiff_t>(n), 1);
  const std::string first_prefix = n == full ? std::string(prefix) : indent;

  // The column width every numbered-looking line agrees on, if any.
  std::optional<std::size_t> columns;
  {
    const auto all = split_lines_for_width(text);
    std::vector<std::optional<std::size_t>> widths;
    widths.reserve(all.size());
    for (auto l : all) widths.push_back(diff_row_width(l));
    std::vector<std::size_t> tried;
    // Candidate widths are tried in order of first appearance, each only once. A width is kept
    // only if every numbered-looking line, wide or short, parses at it. A mix of the two forms
    // therefore gives no common width, and each line falls back to the short form.
    for (std::size_t i = 0; i < all.size() && !columns; ++i) {
      if (!widths[i] || std::ranges::find(tried, *widths[i]) != tried.end()) continue;
      const std::size_t w = *widths[i];
      tried.push_back(w);
      bool ok = true;
      for (std::size_t j = 0; j < all.size() && ok; ++j) {
        if (widths[j] || short_numbered(all[j])) ok = diff_columns(all[j], w).has_value();
      }
      if (ok) columns = w;
    }
  }

  // Pads `bounds` with default entries up to the length of `lines`, so each entry appended below
  // stays at the same index as its row.
  bounds.resize(std::max(bounds.size(), lines.size()));
  bool first_row = true;
  for (auto raw : split_every_lf(text)) {
    std::optional<DiffColumns> parsed;
    if (columns) parsed = diff_columns(raw, *columns);
    if (!parsed) parsed = short_numbered(raw);
    const bool separator = !parsed && is_separator(raw);
    std::string label;
    std::string body;
    char marker = ' ';
    if (parsed) {
      label = parsed->label;
      body = parsed->text;
      marker = parsed->marker;
    } else if (separator) {
      body = "⋮";
    } else {
      body = std::string(raw);
      // An unparsed line is coloured by its own first character, so raw '+' and '-' lines are
      // tinted too.
      marker = raw.empty() ? ' ' : raw[0];
    }
    TextStyle style = TextStyle::with_fg(colors::kDarkGray);
    bool padded = false;
    if (!separator && marker == '+') style = TextStyle{colors::kGreen, added_tint(theme), 0, 0}, padded = true;
    if (!separator && marker == '-') style = TextStyle{colors::kRed, removed_tint(theme), 0, 0}, padded = true;

    std::size_t lw = terminal::display_width(label);
    // A label that would leave fewer than two cells for the text is dropped.
    if (lw + 2 > room) label.clear(), lw = 0;
    const std::size_t text_room = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(room) - static_cast<std::ptrdiff_t>(lw), 1);

    // Rows filled cluster by cluster, so nothing wide is ever split.
    const std::string expanded = tabs_expanded(body);
    std::vector<std::pair<std::string, std::size_t>> rows;  // text, cells
    // Starting with one empty row gives an empty body one row. A cluster opens a new row only when
    // the current row already has text and would overflow, so a cluster wider than the room sits
    // on a row by itself. With 5 cells of room, "abcdefg" becomes "abcde" and "fg".
    rows.emplace_back();
    for (const auto& g : terminal::graphemes(expanded)) {
      if (g.text == "\n") continue;
      auto& row = rows.back();
      if (!row.first.empty() && row.second + g.width > text_room) rows.emplace_back();
      rows.back().first += g.text;
      rows.back().second += g.width;
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
      // Only the block's very first row gets the prefix; all later rows, including those of later
      // input lines, get the indent.
      const std::string& lead = first_row ? first_prefix : indent;
      first_row = false;
      std::string shown = rows[k].first;
      const std::size_t unpadded = support::utf8::count_chars(shown);
      // Tinted rows are padded to the full text room so the background spans the whole row; the
      // padding stays outside the selection bound.
      if (padded && rows[k].second < text_room) shown.append(text_room - rows[k].second, ' ');
      const std::size_t start = support::utf8::count_chars(lead) + lw;
      // Separators get an empty selection range.
      bounds.emplace_back(std::pair{start, separator ? start : start + unpadded});
      // Continuation rows get blanks in place of the label, so their text lines up with the first
      // row.
      lines.push_back(Line({Span{lead, {}}, Span{k == 0 ? label : std::string(lw, ' '), TextStyle::with_fg(colors::kDarkGray)},
                            Span{std::move(shown), style}}));
    }
  }
}

}  // namespace vesk::tui::draw
