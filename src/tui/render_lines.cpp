/*
 * Packs rendered lines into one heap block and reads single lines back out of it. `pack` first
 * walks the lines, joining adjacent spans of one style, numbering styles as it meets them and
 * replacing trailing blank runs with a 4-byte count. It then checks the size limits and copies
 * five tables into the block at offsets the header computes from the counts: line first spans,
 * line styles, span starts, span styles, styles, then text. `line` reverses this, taking each
 * span's end from the next start, or from the totals for the last one. Every read and write goes
 * through memcpy, so the tables need no alignment.
 */
#include "tui/render_lines.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace vesk::tui::draw {
namespace {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;

// Styles are stored and restored as raw bytes, which is only valid for a trivially copyable type.
static_assert(std::is_trivially_copyable_v<TextStyle>);

// Writes the value's bytes in native order at any offset; memcpy needs no alignment.
template <class T>
void put(char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace

std::optional<PackedLines> PackedLines::pack(const std::vector<Line>& lines) {
  // Joined spans first, with the styles numbered as they are met.
  std::vector<TextStyle> table;
  // Linear search keeps first-seen numbering, and equal styles share one entry. For example,
  // styles met as red, default, red become numbers 0, 1, 0.
  auto number = [&](const TextStyle& s) -> std::size_t {
    const auto it = std::find(table.begin(), table.end(), s);
    if (it != table.end()) return static_cast<std::size_t>(it - table.begin());
    table.push_back(s);
    return table.size() - 1;
  };
  // Parallel tables: `line_first[k]` is the index of line k's first span, and `span_start[j]` is
  // span j's byte offset in `text`.
  std::vector<std::uint32_t> line_first;
  std::vector<std::size_t> line_style;
  std::vector<std::size_t> span_start;
  std::vector<std::size_t> span_style;
  std::string text;
  line_first.reserve(lines.size());
  line_style.reserve(lines.size());
  // The spans of one style joined so far on this line.
  std::string group;
  // Points into the caller's `lines`, which outlive this call; null means no group is open.
  const TextStyle* group_style = nullptr;
  auto close_group = [&] {
    if (!group_style) return;
    const std::size_t n = number(*group_style);
    // On an all-blank group `find_last_not_of` returns npos, and adding 1 wraps it to 0.
    const std::size_t kept = group.find_last_not_of(' ') + 1;  // 0 when it is all blanks
    // Only a trailing run of at least 8 blanks becomes a count. "hi" followed by 30 blanks gives
    // kept=2 and blanks=30, while 5 trailing blanks stay in the text.
    const std::size_t blanks = group.size() - kept >= kMinBlankRun ? group.size() - kept : 0;
    // An all-blank group of 12 has nothing before its blanks, so it yields only the count entry.
    if (group.size() > blanks) {
      span_start.push_back(text.size());
      span_style.push_back(n);
      text.append(group, 0, group.size() - blanks);
    }
    if (blanks > 0) {
      span_start.push_back(text.size());
      // The count entry reuses the group's style number with the high bit set, and its "text" is
      // the 4-byte count.
      span_style.push_back(n | kBlankRun);
      char count[4];
      put(count, static_cast<std::uint32_t>(std::min<std::size_t>(blanks, std::numeric_limits<std::uint32_t>::max())));
      text.append(count, sizeof count);
    }
    group.clear();
    group_style = nullptr;
  };
  for (const auto& line : lines) {
    // Each line records where its spans begin even when it has none, so an empty line reads back
    // as zero spans.
    line_first.push_back(static_cast<std::uint32_t>(span_start.size()));
    line_style.push_back(number(line.style));
    for (const auto& span : line.spans) {
      // Skipping empty spans keeps them from splitting a group: "a", "", "b" in red join as "ab".
      if (span.text.empty()) continue;
      if (!group_style || !(*group_style == span.style)) {
        close_group();
        group_style = &span.style;
      }
      group += span.text;
    }
    // Closing at the end of every line keeps groups from running across lines.
    close_group();
    // Checked per line, so the span indices written to 32 bits never overflow.
    if (span_start.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  // Style numbers must leave the high bit free, so there can be at most 32,767 styles; text length
  // and line count must fit 32 bits.
  if (table.size() >= kBlankRun || text.size() > kMax32 || lines.size() > kMax32) return std::nullopt;

  PackedLines out;
  out.lines_ = static_cast<std::uint32_t>(lines.size());
  out.spans_ = static_cast<std::uint32_t>(span_start.size());
  out.text_ = static_cast<std::uint32_t>(text.size());
  out.styles_ = static_cast<std::uint16_t>(table.size());
  // At least one byte is allocated, so `data_` is set even for no lines.
  out.data_.reset(new char[std::max<std::size_t>(out.texts() + text.size(), 1)]);
  char* d = out.data_.get();
  for (std::size_t k = 0; k < lines.size(); ++k) {
    put(d + k * 4, line_first[k]);
    put(d + out.line_styles() + k * 2, static_cast<std::uint16_t>(line_style[k]));
  }
  for (std::size_t k = 0; k < span_start.size(); ++k) {
    put(d + out.span_starts() + k * 4, static_cast<std::uint32_t>(span_start[k]));
    put(d + out.span_styles() + k * 2, static_cast<std::uint16_t>(span_style[k]));
  }
  if (!table.empty()) std::memcpy(d + out.styles(), table.data(), table.size() * sizeof(TextStyle));
  if (!text.empty()) std::memcpy(d + out.texts(), text.data(), text.size());
  return out;
}

// Unaligned reads through memcpy match how `put` wrote the values.
std::uint32_t PackedLines::u32(std::size_t at) const {
  std::uint32_t v;
  std::memcpy(&v, data_.get() + at, sizeof v);
  return v;
}

std::uint16_t PackedLines::u16(std::size_t at) const {
  std::uint16_t v;
  std::memcpy(&v, data_.get() + at, sizeof v);
  return v;
}

// Copies entry n out of the style table as raw bytes; n must be below `styles_`.
TextStyle PackedLines::style(std::uint16_t n) const {
  TextStyle s;
  std::memcpy(&s, data_.get() + styles() + std::size_t{n} * sizeof(TextStyle), sizeof s);
  return s;
}

Line PackedLines::line(std::size_t row) const {
  Line out({}, style(u16(line_styles() + row * 2)));
  const std::size_t first = u32(row * 4);
  // A line's spans end where the next line's begin; the last line ends at the total span count.
  const std::size_t end = row + 1 < lines_ ? u32((row + 1) * 4) : spans_;
  out.spans.reserve(end - first);
  const char* texts = data_.get() + this->texts();
  for (std::size_t k = first; k < end; ++k) {
    const std::size_t from = u32(span_starts() + k * 4);
    // A span's text ends where the next span's begins; the last span ends at the total text
    // length.
    const std::size_t to = k + 1 < spans_ ? u32(span_starts() + (k + 1) * 4) : text_;
    const std::uint16_t n = u16(span_styles() + k * 2);
    if ((n & kBlankRun) == 0) {
      out.spans.push_back(Span{std::string(texts + from, to - from), style(n)});
      continue;
    }
    std::uint32_t blanks;
    std::memcpy(&blanks, texts + from, sizeof blanks);
    const TextStyle s = style(static_cast<std::uint16_t>(n & ~kBlankRun));
    // The text before the blanks had their style: they were one span.
    if (!out.spans.empty() && out.spans.back().style == s) out.spans.back().text.append(blanks, ' ');
    else out.spans.push_back(Span{std::string(blanks, ' '), s});
  }
  return out;
}

// Before any packing `data_` is null and this is 0. For an empty pack the one byte allocated is
// not counted.
std::size_t PackedLines::heap_bytes() const { return data_ ? texts() + text_ : 0; }

}  // namespace vesk::tui::draw
