/*
 * Multi-line text is edited as a vector of UTF-8 lines, with the cursor held as a row and a column
 * counted in characters, not bytes. Edits at the cursor turn the column into a byte offset through
 * byte_of before touching the string. Row and column may point past the text, so many methods
 * clamp them first, and current_line creates a line when there is none. Inserted text is decoded
 * lossily and loses control characters, with newlines splitting lines. rows_of wraps each line at
 * a width and caches it per line; the wrapped_* methods and cursor_display read those rows to
 * place text and cursor in cells.
 */
#include "tui/input_box.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/utf8.hpp"
#include "terminal/grapheme.hpp"
#include "terminal/wrap.hpp"

namespace vesk::tui::input {
namespace {

namespace utf8 = support::utf8;

// C0 controls, DEL and C1 controls; tab and newline are in C0, so line breaks enter only through
// insert_newline.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Byte offset of character `index` of `line`, or its length when the line
// is shorter. An ill-formed byte counts as one character, as count_chars does.
std::size_t byte_of(std::string_view line, std::size_t index) {
  std::size_t pos = 0;
  while (index > 0 && pos < line.size()) {
    // Plain ASCII, a character a byte, eight bytes at a time: a pasted
    // megabyte is walked on every key.
    if (index >= 8 && line.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, line.data() + pos, 8);
      // Every byte's high bit clear means eight one-byte characters; otherwise one character is
      // decoded normally.
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        index -= 8;
        continue;
      }
    }
    const auto d = utf8::decode_at(line, pos);
    // An ill-formed byte advances by one, so the walk always progresses.
    pos += d ? d->length : 1;
    --index;
  }
  return pos;
}

std::optional<char32_t> char_at(std::string_view line, std::size_t index) {
  const std::size_t pos = byte_of(line, index);
  // An index at or past the line's length gives none; callers dereference only for indices below
  // it.
  if (pos >= line.size()) return std::nullopt;
  const auto d = utf8::decode_at(line, pos);
  return d ? d->code_point : char32_t{0xFFFD};
}

bool on_boundary(std::string_view line, std::size_t pos) {
  // A byte of the form 10xxxxxx continues a character; the end of the line counts as a boundary.
  return pos == line.size() || (static_cast<unsigned char>(line[pos]) & 0xC0) != 0x80;
}

// Cells taken by the whole clusters of `line` that lie in [from, to).
std::size_t cells_between(std::string_view line, std::size_t from, std::size_t to) {
  std::size_t cells = 0;
  for (const auto& c : terminal::cluster_spans(line)) {
    // A cluster that straddles either end is left out, so a partial cluster adds no cells.
    if (c.begin >= from && c.end <= to) cells += c.width;
  }
  return cells;
}

}  // namespace

// Guarantees a real line to write into: an empty box gets one, and a row past the end is pulled
// back to the last line.
std::string& InputBox::current_line() {
  if (lines.empty()) {
    lines.emplace_back();
    row = 0;
  }
  row = std::min(row, lines.size() - 1);
  return lines[row];
}

std::string_view InputBox::line_at(std::size_t r) const {
  // A row past the end reads as an empty line, so line_chars and cursor_byte give 0 there.
  return r < lines.size() ? std::string_view(lines[r]) : std::string_view();
}

std::size_t InputBox::line_chars(std::size_t r) const { return utf8::count_chars(line_at(r)); }

std::size_t InputBox::cursor_byte() const { return byte_of(line_at(row), column); }

void InputBox::insert_raw(std::string_view raw) {
  const std::string text = utf8::decode_lossy(raw);
  if (text.empty()) return;
  std::string& line = current_line();
  // Clamping first makes the column count from the line's end: on a 3-character line at column 10,
  // inserting "ab" leaves column 5, not 12.
  column = std::min(column, line_chars(row));
  line.insert(cursor_byte(), text);
  // The column advances by the characters of the decoded text, not by its raw bytes.
  column += utf8::count_chars(text);
}

void InputBox::insert_char(char32_t c) {
  // Surrogates and values above U+10FFFF are not characters and are dropped along with controls.
  if (is_control(c) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
  std::string text;
  utf8::append(text, c);
  insert_raw(text);
}

void InputBox::insert_text(std::string_view raw) {
  const std::string text = utf8::decode_lossy(raw);
  std::string kept;
  // Walks the decoded text a character at a time, copying the bytes of each non-control character.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode_at(text, pos);
    if (!is_control(d->code_point)) kept.append(text, pos, d->length);
    pos += d->length;
  }
  insert_raw(kept);
}

// Splits on \n, \r and \r\n, inserting each piece as text and each break as a new line. For
// example, "a\r\nb" inserts "a", one line break (the \n is skipped), then "b"; a trailing break
// still adds an empty line.
void InputBox::insert_str(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    insert_text(text.substr(start, i - start));
    if (i == text.size()) break;
    insert_newline();
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
}

// The tail after the cursor becomes a new line right below, and the cursor moves to its start.
void InputBox::insert_newline() {
  std::string& line = current_line();
  const std::size_t at = cursor_byte();
  std::string rest = line.substr(at);
  line.erase(at);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(row) + 1, std::move(rest));
  ++row;
  column = 0;
}

void InputBox::backspace() {
  if (row >= lines.size()) return;
  column = std::min(column, line_chars(row));
  if (column > 0) {
    std::string& line = lines[row];
    // Erasing from character column-1 to the cursor byte removes exactly one character, however
    // many bytes it has.
    const std::size_t from = byte_of(line, column - 1);
    line.erase(from, cursor_byte() - from);
    --column;
  } else if (row > 0) {
    const std::size_t joined_at = line_chars(row - 1);
    lines[row - 1] += lines[row];
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(row));
    --row;
    column = joined_at;
  }
}

void InputBox::delete_char() {
  if (row >= lines.size()) return;
  std::string& line = lines[row];
  const std::size_t at = cursor_byte();
  // At the line's end the next line is pulled up instead; the cursor stays in both cases.
  if (at < line.size()) {
    const std::size_t next = byte_of(line, column + 1);
    line.erase(at, next - at);
  } else if (row + 1 < lines.size()) {
    line += lines[row + 1];
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(row) + 1);
  }
}

void InputBox::delete_word_before() {
  if (row >= lines.size()) return;
  column = std::min(column, line_chars(row));
  if (column == 0) return;
  const std::string_view line = lines[row];
  std::size_t k = column;
  while (k > 0 && utf8::is_white_space(*char_at(line, k - 1))) --k;
  // When only whitespace precedes the cursor, k is already 0 and everything before it goes.
  if (k > 0) {
    while (k > 0 && !utf8::is_white_space(*char_at(line, k - 1))) --k;
  }
  const std::size_t from = byte_of(line, k);
  lines[row].erase(from, cursor_byte() - from);
  column = k;
}

void InputBox::kill_to_end() {
  if (row >= lines.size()) return;
  // Only to the end of this line; the line break is not removed, and the column is unchanged.
  lines[row].erase(cursor_byte());
}

void InputBox::kill_to_start() {
  if (row >= lines.size()) return;
  lines[row].erase(0, cursor_byte());
  column = 0;
}

void InputBox::move_left() {
  column = std::min(column, line_chars(row));
  if (column > 0) {
    --column;
  } else if (row > 0 && row <= lines.size()) {
    --row;
    column = line_chars(row);
  }
}

void InputBox::move_right() {
  if (column < line_chars(row)) {
    ++column;
  } else if (row + 1 < lines.size()) {
    ++row;
    column = 0;
  }
}

void InputBox::move_end() { column = line_chars(row); }

void InputBox::move_word_left() {
  column = std::min(column, line_chars(row));
  // At a line's start it first crosses to the previous line's end, then skips whitespace and one
  // word.
  if (column == 0 && row > 0 && row <= lines.size()) {
    --row;
    column = line_chars(row);
  }
  const std::string_view line = line_at(row);
  while (column > 0 && utf8::is_white_space(*char_at(line, column - 1))) --column;
  while (column > 0 && !utf8::is_white_space(*char_at(line, column - 1))) --column;
}

void InputBox::move_word_right() {
  // At a line's end it first crosses to the next line's start, then skips whitespace and one word.
  if (column >= line_chars(row) && row + 1 < lines.size()) {
    ++row;
    column = 0;
  }
  const std::string_view line = line_at(row);
  const std::size_t length = utf8::count_chars(line);
  column = std::min(column, length);
  while (column < length && utf8::is_white_space(*char_at(line, column))) ++column;
  while (column < length && !utf8::is_white_space(*char_at(line, column))) ++column;
}

// Returns whether the cursor moved. The column is clamped and not remembered, so moving from
// column 8 up over a 3-character line and back down ends at column 3.
bool InputBox::move_up() {
  if (row == 0 || row > lines.size()) return false;
  --row;
  column = std::min(column, line_chars(row));
  return true;
}

bool InputBox::move_down() {
  if (row + 1 >= lines.size()) return false;
  ++row;
  column = std::min(column, line_chars(row));
  return true;
}

void InputBox::replace_line_range(std::size_t start, std::size_t end, std::string_view raw) {
  std::string& line = current_line();
  // Offsets are bytes of the current line; a reversed range, one past the end, or one that splits
  // a character is ignored.
  if (start > end || end > line.size() || !on_boundary(line, start) || !on_boundary(line, end)) return;
  const std::string text = utf8::decode_lossy(raw);
  line.replace(start, end - start, text);
  // The cursor lands just after the replacement, counted in characters.
  column = utf8::count_chars(std::string_view(line).substr(0, start + text.size()));
}

void InputBox::set_text(std::string_view raw) {
  const std::string text = utf8::decode_lossy(raw);
  lines.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t piece_end = nl;
    // A \r right before a \n is dropped, so "a\r\nb\n" gives "a", "b", "", and empty text gives
    // one empty line.
    if (piece_end > start && text[piece_end - 1] == '\r') --piece_end;
    lines.push_back(text.substr(start, piece_end - start));
    start = nl + 1;
  }
  // The cursor ends at the end of the last line.
  row = lines.size() - 1;
  column = line_chars(row);
}

std::string InputBox::text() const {
  std::string out;
  for (std::size_t r = 0; r < lines.size(); ++r) {
    // Lines are joined with \n alone, so \r\n breaks given to set_text come back as \n.
    if (r > 0) out.push_back('\n');
    out += lines[r];
  }
  return out;
}

std::string InputBox::take_text() {
  std::string out = text();
  clear();
  return out;
}

void InputBox::clear() {
  lines.clear();
  row = 0;
  column = 0;
}

bool InputBox::has_text() const {
  // A box holding only empty lines counts as having no text.
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
}

std::optional<char32_t> InputBox::char_before() const {
  if (column == 0 || row >= lines.size()) return std::nullopt;
  return char_at(lines[row], column - 1);
}

CursorCell InputBox::cursor_display() const {
  const std::string_view line = line_at(row);
  // The column is counted in cells of the whole clusters before the cursor, ignoring wrapping.
  return CursorCell{row, cells_between(line, 0, cursor_byte())};
}

const std::vector<terminal::WrappedRow>& InputBox::rows_of(std::size_t r, std::uint16_t width) const {
  // A new width throws away every cached line, since each line's breaks depend on it.
  if (width != wrapped_width_) {
    wrapped_.clear();
    wrapped_width_ = width;
  }
  if (wrapped_.size() != lines.size()) wrapped_.resize(lines.size());
  // Cache entries are matched to lines by index alone; the stored text is what marks an entry
  // stale, so a shifted line is rechecked and rewrapped.
  WrappedLine& kept = wrapped_[r];
  const std::string& line = lines[r];
  if (!kept.rows.empty() && kept.text == line) return kept.rows;
  // Rows that end before the row holding the last character both texts
  // share, whole, are the same in both: a cluster can only change from the
  // one holding that character on.
  const auto differ = std::mismatch(kept.text.begin(), kept.text.end(), line.begin(), line.end());
  // The length of the shared prefix in the new line, pulled back to the start of a character.
  std::size_t same = static_cast<std::size_t>(differ.second - line.begin());
  while (same > 0 && !on_boundary(line, same)) --same;
  std::size_t keep = 0;
  while (same > 0 && keep < kept.rows.size() && kept.rows[keep].end < same) ++keep;
  // The row before it too: whether its last cluster fit depended on the
  // width of that row's first, which a flag's second half can change.
  keep = keep > 0 ? keep - 1 : 0;
  kept.rows.resize(keep);
  // Rewrapping resumes at the end of the last kept row, and the new rows' offsets are shifted back
  // into whole-line bytes.
  const std::size_t from = keep > 0 ? kept.rows[keep - 1].end : 0;
  for (auto row : terminal::wrap_anywhere(std::string_view(line).substr(from), width)) {
    if (from > 0 && row.begin == row.end) break;  // an empty tail adds no row
    row.begin += from;
    row.end += from;
    kept.rows.push_back(row);
  }
  kept.text = line;
  return kept.rows;
}

std::vector<std::string> InputBox::wrapped_lines(std::uint16_t width) const {
  return wrapped_lines_between(width, 0, wrapped_rows(width));
}

std::vector<std::string> InputBox::wrapped_lines_between(std::uint16_t width, std::size_t first,
                                                         std::size_t count) const {
  std::vector<std::string> out;
  std::size_t row = 0;
  for (std::size_t r = 0; r < lines.size() && out.size() < count; ++r) {
    const auto& pieces = rows_of(r, width);
    if (row + pieces.size() <= first) {
      row += pieces.size();
      continue;
    }
    for (std::size_t k = first > row ? first - row : 0; k < pieces.size() && out.size() < count; ++k) {
      out.push_back(lines[r].substr(pieces[k].begin, pieces[k].end - pieces[k].begin));
    }
    row += pieces.size();
  }
  // With no lines, one empty row is returned, matching wrapped_rows' minimum of one.
  if (lines.empty() && first == 0 && count > 0) out.emplace_back();
  return out;
}

std::size_t InputBox::wrapped_rows(std::uint16_t width) const {
  std::size_t rows = 0;
  for (std::size_t r = 0; r < lines.size(); ++r) rows += rows_of(r, width).size();
  // At least one row, even when there are no lines.
  return std::max<std::size_t>(rows, 1);
}

CursorCell InputBox::wrapped_cursor(std::uint16_t width) const {
  CursorCell at;
  if (lines.empty()) return at;
  const std::size_t line_row = std::min(row, lines.size() - 1);
  for (std::size_t r = 0; r < line_row; ++r) at.row += rows_of(r, width).size();
  const std::string_view line = lines[line_row];
  const auto& pieces = rows_of(line_row, width);
  // A row past the end places the cursor at byte 0 of the last line.
  const std::size_t cursor = row < lines.size() ? cursor_byte() : 0;
  // The row the cursor is in: the last that starts at or before it.
  const auto after =
      std::upper_bound(pieces.begin(), pieces.end(), cursor,
                       [](std::size_t at_byte, const terminal::WrappedRow& p) { return at_byte < p.begin; });
  // For example, width 4 and "abcdef" give rows [0,4) and [4,6); cursor byte 4 finds no row
  // starting after it, so k is 1 and the column is 0.
  std::size_t k = after == pieces.begin() ? 0 : static_cast<std::size_t>(after - pieces.begin()) - 1;
  // At a break the cursor stands at the start of the next row.
  while (k + 1 < pieces.size() && cursor >= pieces[k].end) ++k;
  at.row += k;
  const std::string_view piece = line.substr(pieces[k].begin, pieces[k].end - pieces[k].begin);
  // The column is counted in cells of the clusters between the row's start and the cursor.
  at.column = cells_between(piece, 0, cursor - pieces[k].begin);
  return at;
}

}  // namespace vesk::tui::input
