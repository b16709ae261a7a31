/*
 * Packs lines covering span joining, dropped empty spans, raw bytes and blank runs on either side
 * of the 8-blank threshold, unpacks them and compares the result through the golden text form, so
 * every cell and style can be checked as a string.
 */
#include <gtest/gtest.h>

#include "tui/render_golden.hpp"
#include "tui/render_lines.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;

// Unpacks every row and renders it with `golden::show`.
std::vector<std::string> unpacked(const PackedLines& packed) {
  std::vector<Line> lines;
  for (std::size_t row = 0; row < packed.size(); ++row) lines.push_back(packed.line(row));
  return golden::show(lines);
}

TEST(PackedLines, KeepEveryCellWithSpansOfOneStyleJoined) {
  const TextStyle red = TextStyle::with_fg(colors::kRed);
  const TextStyle shade = TextStyle::with_bg(terminal::Color::rgb(30, 30, 30));
  const std::vector<Line> lines{
      Line(),
      Line({Span{"a", red}, Span{"", {}}, Span{"b", red}, Span{" ", {}}, Span{"漢字 ✓", TextStyle::bold()}}),
      Line({Span{"", red}}, shade),
      Line({Span{"x", {}}, Span{"y", red}, Span{"z", {}}}, shade),
      Line({Span{"\xff\x1b[2J", {}}}),
      // Rows padded to the width with blanks, which are kept as a count.
      Line({Span{"› ", shade}, Span{"hi" + std::string(30, ' '), shade}, Span{"     ", {}}, Span{std::string(9, ' '), red}}),
      Line({Span{std::string(12, ' '), shade}, Span{"tail ", red}}),
  };
  const auto packed = PackedLines::pack(lines);
  ASSERT_TRUE(packed);
  // The red "a", "", "b" join into "ab". The line with only an empty red span keeps just its line
  // style. The alternating x/y/z styles stay apart, and raw control bytes survive unchanged. The 5
  // default-style blanks stay text, while the 30, 9 and 12 blank runs read back as before.
  EXPECT_EQ(unpacked(*packed), (std::vector<std::string>{"", "[fg1:ab]< >[b:漢字 ✓]", "{bg#1e1e1e}",
                                                        "{bg#1e1e1e}<x>[fg1:y]<z>", "<\xff\x1b[2J>",
                                                        "[bg#1e1e1e:› hi" + std::string(30, ' ') + "]<     >[fg1:" + std::string(9, ' ') + "]",
                                                        "[bg#1e1e1e:" + std::string(12, ' ') + "][fg1:tail ]"}));
  EXPECT_GT(packed->heap_bytes(), 0u);
  // Packing no lines still succeeds, with size 0.
  EXPECT_EQ(PackedLines::pack({})->size(), 0u);
}

}  // namespace
}  // namespace vesk::tui::draw
