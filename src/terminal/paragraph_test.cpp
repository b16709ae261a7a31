/*
 * Tests for drawing styled lines into a Buffer, checked cell by cell, plus one test that runs a
 * block and a wrapped paragraph through Screen into a terminal emulator. Together they check style
 * layering, cutting at the width, wrapping spans into rows and clearing an area.
 */
#include "terminal/paragraph.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "terminal/block.hpp"
#include "terminal/screen.hpp"
#include "terminal/test_vterm.hpp"

namespace vesk::terminal {
namespace {

// Joins the symbol of every cell in the row, so a cut or untouched cell shows up as its blank in
// the string.
std::string row_of(const Buffer& buffer, std::uint16_t row) {
  std::string out;
  for (std::uint16_t column = 0; column < buffer.size().columns; ++column) out += buffer.at(column, row).symbol;
  return out;
}

// Same as above, but reads what the emulator shows rather than what the frame holds.
std::string row_of(const testing::VtermScreen& vt, Size size, std::uint16_t row) {
  std::string out;
  for (std::uint16_t column = 0; column < size.columns; ++column) out += vt.at(column, row).symbol;
  return out;
}

const TextStyle kRed = TextStyle::with_fg(colors::kRed);

// Adding bold after removing it leaves it only in add. over() then lays the style on the cell: red
// over green fg, and italic is removed while the cell's underline stays. That gives red, blue,
// underline|bold.
TEST(TextStyle, PatchAddsAndRemovesAttributesAndKeepsUnsetColours) {
  const TextStyle base =
      TextStyle::with_fg(colors::kRed).patch(TextStyle::with_bg(colors::kBlue)).removing(attr::kBold);
  const TextStyle patched = base.adding(attr::kBold | attr::kItalic);
  EXPECT_EQ(patched.fg, colors::kRed);
  EXPECT_EQ(patched.bg, colors::kBlue);
  EXPECT_EQ(patched.add, attr::kBold | attr::kItalic);
  EXPECT_EQ(patched.remove, 0);
  const Style cell = patched.removing(attr::kItalic).over(Style{colors::kGreen, {}, attr::kUnderline | attr::kItalic});
  EXPECT_EQ(cell, (Style{colors::kRed, colors::kBlue, attr::kUnderline | attr::kBold}));
}

TEST(DrawLine, SpansTakeTheirStylesOverTheLineAndTheCell) {
  Buffer buffer(Size{8, 1});
  // A blue background on every cell first shows that a span's style is laid over the cell: cells
  // the text covers keep the blue, because no span sets a background.
  buffer.set_style(Position{0, 0}, 8, Style{{}, colors::kBlue, 0});
  const Line line({Span{"ab", kRed}, Span{"c", TextStyle::bold()}}, TextStyle::with_fg(colors::kGreen));
  // Ten cells of room is more than the three the text takes, so the count returned is the text's
  // own width.
  EXPECT_EQ(draw_line(buffer, Position{1, 0}, 10, line), 3);
  EXPECT_EQ(row_of(buffer, 0), " abc    ");
  EXPECT_EQ(buffer.at(1, 0).style, (Style{colors::kRed, colors::kBlue, 0}));
  // The bold span sets no foreground, so the line's green fills in.
  EXPECT_EQ(buffer.at(3, 0).style, (Style{colors::kGreen, colors::kBlue, attr::kBold}));
  EXPECT_EQ(buffer.at(4, 0).style, (Style{{}, colors::kBlue, 0}));  // past the text: untouched
}

TEST(DrawLine, CutsBeforeAClusterThatDoesNotFit) {
  Buffer buffer(Size{6, 1});
  // At column 2 the wide cluster would end past the third cell, so it is left out. The "c" after
  // it is not drawn either, so the count is 2.
  EXPECT_EQ(draw_line(buffer, Position{0, 0}, 3, Line::plain("ab中c")), 2);
  EXPECT_EQ(row_of(buffer, 0), "ab    ");
  // A combining mark that opens a span still joins the character before it.
  Buffer joined(Size{4, 1});
  // The mark opens a red span but joins "e" into one cell, so two cells are written.
  EXPECT_EQ(draw_line(joined, Position{0, 0}, 4, Line({Span{"e", {}}, Span{"\xcc\x81x", kRed}})), 2);
  EXPECT_EQ(joined.at(0, 0).symbol, "e\xcc\x81");
  EXPECT_EQ(joined.at(1, 0).symbol, "x");
}

TEST(WrapLine, RowsKeepTheirPartsOfEachSpan) {
  const Line line({Span{"one tw", kRed}, Span{"o three", TextStyle::bold()}}, TextStyle::with_bg(colors::kGray));
  // At 7 cells "one two" just fits, so the break falls at the next space. The bold span is split
  // between the rows and the space at the break is dropped.
  const auto rows = wrap_line(line, 7, Wrap::words);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], Line({Span{"one tw", kRed}, Span{"o", TextStyle::bold()}}, TextStyle::with_bg(colors::kGray)));
  EXPECT_EQ(rows[1], Line({Span{"three", TextStyle::bold()}}, TextStyle::with_bg(colors::kGray)));
  EXPECT_EQ(wrap_line(line, 7, Wrap::none), std::vector<Line>{line});
  // An empty line still takes one row.
  EXPECT_EQ(wrap_line(Line(), 7, Wrap::words).size(), 1u);
}

// What drawing puts into a frame is what the terminal shows: a bordered
// block with a title, a wrapped paragraph of wide and control characters
// inside, and an area cleared over earlier text.
TEST(Paragraph, BlockAndWrappedTextShowOnTheTerminal) {
  const Size size{12, 6};
  auto backend = std::make_shared<MemoryBackend>(size);
  Screen screen(backend, size);
  testing::VtermScreen vt(size);

  Buffer& frame = screen.frame();
  frame.set_text(Position{0, 5}, "old text here", Style{});
  const Rect area{0, 0, 12, 5};
  const Block block{Line::plain(" message long title "), TextStyle::with_fg(colors::kDarkGray),
                    borders::kAll};
  block.draw(frame, area);
  const Rect inner = block.inner(area);
  // The border takes one cell on each side: 12x5 becomes 10x3 at (1,1).
  EXPECT_EQ(inner, (Rect{1, 1, 10, 3}));
  const std::vector<Line> text{Line({Span{"hi 中文 wrapped", kRed}, Span{"\x1b[2J!", {}}})};
  // "hi 中文" takes 7 cells. "wrapped" plus the escape's visible symbols has no space and is 12
  // cells wide, so it is broken at 10 cells.
  const auto rows = wrap_lines(text, inner.width, Wrap::words);
  draw_paragraph(frame, inner, rows);
  // The frame's row was cut at 12 cells, leaving "old text her". Clearing columns 4 to 6 leaves
  // "old    t her".
  clear_area(frame, Rect{4, 5, 3, 1});
  ASSERT_TRUE(screen.present(std::nullopt));
  vt.feed(backend->take_written());

  const std::vector<std::string> want = {
      "┌ message l┐", "│hi 中文   │", "│wrapped␛[2│", "│J!        │", "└──────────┘", "old    t her",
  };
  // Rows as the emulator shows them; a wide character's second cell reads empty.
  for (std::uint16_t row = 0; row < size.rows; ++row) {
    std::string shown = row_of(vt, size, row);
    EXPECT_EQ(shown, want[row]) << vt.dump();
  }
  EXPECT_EQ(vt.at(0, 0).style.fg, colors::kDarkGray);
  EXPECT_EQ(vt.at(2, 0).style.fg, Color{});  // the title keeps its own colour
  EXPECT_EQ(vt.at(1, 1).style.fg, colors::kRed);
  EXPECT_EQ(vt.at(8, 2).style.fg, Color{});  // the stand-in of the escape, in its own span's style
}

}  // namespace
}  // namespace vesk::terminal
