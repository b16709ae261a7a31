#include <gtest/gtest.h>

#include "terminal/cell_buffer.hpp"
#include "terminal/grapheme.hpp"

namespace vesk::terminal {
namespace {

// Plain ASCII is written without the cluster walk; the cells must be those
// the walk gives, also where a mark after an ASCII letter joins it.
TEST(CellBuffer, TextFillsTheCellsOfItsClusters) {
  const std::string texts[] = {
      "plain ascii text",
      "cafe\xCC\x81 and more",          // e + combining acute
      "a\xE2\x80\x8D" "b",              // ZWJ after a letter
      "tab\there\r\nend\x7F",           // controls become stand-ins
      "wide \xE6\xBC\xA2\xE5\xAD\x97 x", // CJK
      "\xCC\x81" "lead mark",
      "ok \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!",  // emoji with a skin tone
      "bad \xFF byte",
  };
  for (const auto& text : texts) {
    Buffer buffer(Size{40, 1});
    const auto written = buffer.set_text(Position{1, 0}, text, Style{}, 30);
    std::uint16_t column = 1;
    for (const auto& g : graphemes(text)) {
      if (column + g.width > 31) break;
      EXPECT_EQ(buffer.at(column, 0).symbol, g.text) << text << " at " << column;
      EXPECT_EQ(buffer.at(column, 0).width, g.width) << text << " at " << column;
      column += g.width;
    }
    EXPECT_EQ(written, column - 1) << text;
  }
  // The limit cuts plain text too.
  Buffer buffer(Size{10, 1});
  EXPECT_EQ(buffer.set_text(Position{8, 0}, "abcdef", Style{}), 2);
  EXPECT_EQ(buffer.at(9, 0).symbol, "b");
}

}  // namespace
}  // namespace vesk::terminal
