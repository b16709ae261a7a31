#include "tui/word_wrap.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;

using support::utf8::count_chars;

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

std::vector<std::string> wrap_words_by_characters(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> rows;
  std::string row;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto sp = text.find(' ', start);
    const std::string_view word = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    const std::size_t c = count_chars(word);
    if (!row.empty() && count + 1 + c > width) rows.push_back(std::move(row)), row.clear(), count = 0;
    if (c <= width) {
      if (!row.empty()) row += ' ', ++count;
      row.append(word);
      count += c;
    } else {
      for (std::size_t pos = 0; pos < word.size();) {
        if (count >= width) rows.push_back(std::move(row)), row.clear(), count = 0;
        const auto d = support::utf8::decode_at(word, pos);
        const std::size_t len = d ? d->length : 1;
        row.append(word.substr(pos, len));
        ++count;
        pos += len;
      }
    }
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  rows.push_back(std::move(row));
  return rows;
}

void push_block(std::vector<Line>& lines, std::string_view prefix, std::string_view text, const TextStyle& style,
                std::size_t width) {
  const std::size_t n = count_chars(prefix);
  const std::string indent(n, ' ');
  const std::size_t room = width > n ? width - n : 1;
  bool first = true;
  for (auto piece : split_lf(text)) {
    for (auto& row : wrap_words_by_characters(piece, room)) {
      if (style.bg) {
        const std::size_t c = count_chars(row);
        if (c < room) row.append(room - c, ' ');
      }
      lines.push_back(Line({Span{first ? std::string(prefix) : indent, style}, Span{std::move(row), style}}));
      first = false;
    }
  }
}

}  // namespace vesk::tui::draw
