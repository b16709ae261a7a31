#include "tui/plain_frame.hpp"

#include <algorithm>
#include <utility>

#include "terminal/grapheme.hpp"
#include "terminal/style.hpp"

namespace vesk::tui {
namespace {

using terminal::Position;
using terminal::Style;

constexpr Style kDim{.fg = {}, .bg = {}, .attrs = terminal::attr::kDim};
constexpr Style kQuestion{.fg = terminal::colors::kYellow, .bg = {}, .attrs = terminal::attr::kBold};

std::uint16_t to_u16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, UINT16_MAX)); }

// The wrapped row (of `line` wrapped at `width` as wrap_plain does) and the
// cell the cursor stands at after `characters` characters.
std::pair<std::size_t, std::size_t> cursor_in_wrapped(const std::string& line, std::size_t characters,
                                                      std::size_t width) {
  std::size_t seen = 0;
  std::size_t row = 0;
  std::size_t used = 0;
  for (const auto& g : terminal::graphemes(line)) {
    if (seen >= characters) break;
    if (used + g.width > width) {
      ++row;
      used = 0;
    }
    // A cluster counts as many characters as it has code points.
    std::size_t points = 0;
    for (unsigned char c : g.text) points += (c & 0xC0) != 0x80 ? 1 : 0;
    seen += std::max<std::size_t>(points, 1);
    used += g.width;
  }
  if (used >= width) return {row + 1, 0};
  return {row, used};
}

}  // namespace

std::vector<std::string> wrap_plain(const std::string& text, std::size_t width) {
  std::vector<std::string> rows;
  if (width == 0) return rows;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string row;
    std::size_t used = 0;
    for (const auto& g : terminal::graphemes(line)) {
      if (used + g.width > width) {
        rows.push_back(std::move(row));
        row.clear();
        used = 0;
      }
      row += g.text;
      used += g.width;
    }
    rows.push_back(std::move(row));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

PlainLayout draw_plain(const PlainFrame& frame, terminal::Buffer& buffer) {
  PlainLayout layout;
  const auto size = buffer.size();
  if (size.rows == 0 || size.columns == 0) return layout;
  const std::size_t width = size.columns;
  std::size_t bottom = size.rows;  // rows above this are still free

  // Status line.
  --bottom;
  buffer.set_text({0, to_u16(bottom)}, frame.status, kDim);

  // Input box: its first line after the prompt mark, the others (and the
  // rows a long line wraps onto) indented.
  const std::size_t inner = width > 3 ? width - 2 : 1;
  const std::vector<std::string> lines = frame.input.empty() ? std::vector<std::string>{""} : frame.input;
  std::vector<std::string> input_rows;
  std::size_t cursor_index = 0;
  std::size_t cursor_cells = 0;
  for (std::size_t line = 0; line < lines.size(); ++line) {
    auto wrapped = wrap_plain(lines[line], inner);
    if (line == frame.cursor_row) {
      const auto [sub_row, cell] = cursor_in_wrapped(lines[line], frame.cursor_column, inner);
      // A cursor just past a full row stands at the start of the next one.
      while (wrapped.size() <= sub_row) wrapped.emplace_back();
      cursor_index = input_rows.size() + sub_row;
      cursor_cells = cell;
    }
    for (auto& r : wrapped) input_rows.push_back(std::move(r));
  }
  const std::size_t shown_input = std::min(input_rows.size(), bottom);
  const std::size_t first_input = bottom - shown_input;
  // Show the rows around the cursor when the box is taller than the screen.
  const std::size_t first_row = cursor_index >= shown_input ? cursor_index - shown_input + 1 : 0;
  for (std::size_t i = 0; i < shown_input; ++i) {
    const std::size_t index = first_row + i;
    const auto row = to_u16(first_input + i);
    if (index == 0) buffer.set_text({0, row}, kPromptMark, kDim);
    buffer.set_text({2, row}, input_rows[index], {});
    if (index == cursor_index) layout.cursor = Position{to_u16(std::min(2 + cursor_cells, width - 1)), row};
  }
  bottom = first_input;

  // The permission question just above the input.
  std::vector<std::string> question;
  for (const auto& line : frame.permission) {
    for (auto& r : wrap_plain(line, width)) question.push_back(std::move(r));
  }
  const std::size_t question_rows = std::min(question.size(), bottom);
  for (std::size_t i = 0; i < question_rows; ++i) {
    buffer.set_text({0, to_u16(bottom - question_rows + i)}, question[question.size() - question_rows + i], kQuestion);
  }
  bottom -= question_rows;

  // The transcript fills what is left, newest rows at the bottom.
  std::vector<PlainLine> rows;
  for (const auto& line : frame.transcript) {
    if (!line.pieces.empty()) {
      rows.push_back(line);
      continue;
    }
    for (auto& r : wrap_plain(line.text, width)) rows.emplace_back(std::move(r));
  }
  layout.viewport = bottom;
  layout.content = rows.size();
  const std::size_t newest_first = rows.size() > bottom ? rows.size() - bottom : 0;
  const std::size_t first = std::min(frame.offset.value_or(newest_first), newest_first);
  const std::size_t shown = std::min(rows.size() - first, bottom);
  // Short transcripts sit just above the input, as the newest rows do.
  const std::size_t top = bottom - shown;
  for (std::size_t i = 0; i < shown; ++i) {
    const PlainLine& line = rows[first + i];
    const auto row = to_u16(top + i);
    if (line.pieces.empty()) {
      buffer.set_text({0, row}, line.text, {});
      continue;
    }
    std::uint16_t column = 0;
    for (const auto& [text, style] : line.pieces) {
      if (column >= width) break;
      column = to_u16(column + buffer.set_text({column, row}, text, style, to_u16(width - column)));
    }
  }
  return layout;
}

}  // namespace vesk::tui
