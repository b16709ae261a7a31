// Rendered lines kept for long: a render cache holds the lines of every step
// of a session, so they live in one block of memory each — the spans' texts
// back to back, each span as where its text starts and the number of its
// style in a small table — instead of a string per span and a vector per line.
// The blanks that pad shaded rows to the width are kept as a count.
//
//   PackedLines packed(lines);      // the same cells as `lines`
//   terminal::Line row = packed.line(3);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "terminal/text.hpp"

namespace vesk::tui::draw {

class PackedLines {
 public:
  // `lines` with neighbouring spans of one style joined and empty spans
  // left out, which draws the same cells; none when they do not fit (more
  // than 32,767 styles or 4 GB of text).
  static std::optional<PackedLines> pack(const std::vector<terminal::Line>& lines);

  // No lines.
  PackedLines() = default;

  std::size_t size() const { return lines_; }
  terminal::Line line(std::size_t row) const;
  // The bytes the lines hold on the heap.
  std::size_t heap_bytes() const;

 private:
  // A span's style number with this bit set stands for a run of blanks,
  // their count in its text.
  static constexpr std::uint16_t kBlankRun = 0x8000;
  static constexpr std::size_t kMinBlankRun = 8;

  // Where each part of the block begins: the line and span tables come
  // first (they are wider than a byte), the styles and texts after them.
  std::size_t line_styles() const { return std::size_t{lines_} * 4; }
  std::size_t span_starts() const { return line_styles() + std::size_t{lines_} * 2; }
  std::size_t span_styles() const { return span_starts() + std::size_t{spans_} * 4; }
  std::size_t styles() const { return span_styles() + std::size_t{spans_} * 2; }
  std::size_t texts() const { return styles() + std::size_t{styles_} * sizeof(terminal::TextStyle); }
  std::uint32_t u32(std::size_t at) const;
  std::uint16_t u16(std::size_t at) const;
  terminal::TextStyle style(std::uint16_t n) const;

  std::unique_ptr<char[]> data_;
  std::uint32_t lines_ = 0;
  std::uint32_t spans_ = 0;
  std::uint32_t text_ = 0;
  std::uint16_t styles_ = 0;
};

}  // namespace vesk::tui::draw
