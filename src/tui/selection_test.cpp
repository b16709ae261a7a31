/*
 * Table tests for the selection code. They cover how columns map to characters, link lookup under
 * a click, copying by drag, a click compared with a drag, bounds, how the highlight is split, row
 * saturation, and visible text. The helpers drawn and drag set up a Selection with recorded rows
 * and run press, drag and release in the order Selection needs.
 */
#include "tui/selection.hpp"

#include <gtest/gtest.h>

namespace vesk::tui::selection {
namespace selection_test {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;

TEST(Selection, ColumnsMapToTheCharacterDrawnThere) {
  struct Case {
    std::string text;
    std::uint16_t column;
    std::size_t want;
  };
  // Columns 0 and 1 both fall on the first wide cluster, so both give character 0; a column past
  // "abc" gives its length, 3.
  const Case cases[] = {
      {"abc", 0, 0},
      {"abc", 2, 2},
      {"abc", 9, 3},       // past the text
      {"", 0, 0},
      {"漢字x", 1, 0},     // the second cell of a wide character
      {"漢字x", 2, 1},
      {"漢字x", 4, 2},
      {"e\xcc\x81x", 1, 2},  // a combining mark shares its base's cell
      {"\xe2\x90\x9b" "a", 1, 1},  // a stand-in takes one cell
  };
  for (const auto& c : cases) EXPECT_EQ(char_at_cell(c.text, c.column), c.want) << c.text << " @" << c.column;
}

TEST(Selection, LinksUnderTheClick) {
  struct Case {
    std::string text;
    std::uint16_t column;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"see https://example.com/wiki/A_(b).", 10, "https://example.com/wiki/A_(b)"},
      {"(https://example.com/x), next", 5, "https://example.com/x"},
      {"go to http://host/a?q=1!", 8, "http://host/a?q=1"},
      {"https:// alone", 2, std::nullopt},  // only the prefix
      {"ftp://example.com", 3, std::nullopt},
      {"file:///etc/passwd", 3, std::nullopt},
      {"see https://example.com here", 1, std::nullopt},  // not on the link
      {"see https://example.com here", 25, std::nullopt},
      {"https://a.example https://b.example", 20, "https://b.example"},
      {"漢 https://wide.example", 4, "https://wide.example"},
      {"https://bad\x07host.example", 2, std::nullopt},
      {"https://bad\xe2\x90\x9bhost.example", 2, std::nullopt},  // a control character as shown
      {"short", 40, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::map<std::uint16_t, std::string> rows{{3, c.text}};
    EXPECT_EQ(link_at(rows, 3, c.column), c.want) << c.text << " @" << c.column;
  }
  // A row that was never recorded yields no link.
  EXPECT_EQ(link_at({}, 3, 0), std::nullopt);
}

Selection drawn(std::map<std::uint16_t, std::string> rows) {
  Selection s;
  s.rows = std::move(rows);
  return s;
}

// Runs the same press, drag and release order that the mouse handler follows, and returns what
// release copies.
std::optional<std::string> drag(Selection& s, CellPos from, CellPos to) {
  s.press(from);
  s.drag(to);
  return s.release();
}

TEST(Selection, ADragCopiesWhatItCovered) {
  const std::map<std::uint16_t, std::string> rows{
      {2, "hello world   "}, {3, "second row"}, {5, "after a gap"}, {6, "ab漢字"}, {7, "     "}};
  struct Case {
    const char* name;
    CellPos from;
    CellPos to;
    std::optional<std::string> want;
  };
  // Row 4 is not recorded, so the drag from row 3 to row 5 gives "row" and then "after"; columns 2
  // and 3 of "ab漢字" both fall in 漢, so both stop after it.
  const Case cases[] = {
      {"forward over two rows", {2, 6}, {3, 5}, "world\nsecond"},
      {"backward gives the same", {3, 5}, {2, 6}, "world\nsecond"},
      {"trailing spaces are cut", {2, 0}, {2, 13}, "hello world"},
      {"rows not drawn are skipped", {3, 7}, {5, 4}, "row\nafter"},
      {"ending on a wide character's first cell", {6, 0}, {6, 2}, "ab漢"},
      {"ending on its second cell", {6, 0}, {6, 3}, "ab漢"},
      {"blank cells only", {7, 0}, {7, 4}, std::nullopt},
      {"past the end of a row", {2, 20}, {2, 30}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh Selection, because a successful release keeps its range.
    auto s = drawn(rows);
    EXPECT_EQ(drag(s, c.from, c.to), c.want) << c.name;
    // A copy stays highlighted; nothing copied leaves no highlight.
    EXPECT_EQ(s.range.has_value(), c.want.has_value()) << c.name;
    EXPECT_FALSE(s.anchor || s.dragging) << c.name;
  }
}

TEST(Selection, AClickSelectsNothing) {
  auto s = drawn({{0, "some text"}});
  s.press({0, 2});
  s.drag({0, 2});  // the same cell: not a drag
  EXPECT_FALSE(s.dragging);
  EXPECT_EQ(s.release(), std::nullopt);
  EXPECT_FALSE(s.range);

  s.press({0, 1});
  s.drag({0, 4});
  // The range becomes ({0,1},{0,1}), one cell, which gives character 1 of "some text".
  s.drag({0, 1});  // back on the anchor: still a drag
  EXPECT_EQ(s.release(), "o");
}

TEST(Selection, BoundsLimitWhatARowGives) {
  auto s = drawn({{0, "  12 + added line"}, {1, "  13   kept"}});
  // A drag covering both whole rows is narrowed to characters [7,17) and [7,11), the parts after
  // the line prefixes.
  s.bounds = {{0, {7, 17}}, {1, {7, 11}}};
  EXPECT_EQ(drag(s, {0, 0}, {1, 20}), "added line\nkept");
  EXPECT_EQ(s.spans(), (std::vector<RowSpan>{{0, 7, 17}, {1, 7, 11}}));
}

TEST(Selection, HighlightReversesOnlyTheSelectedCharacters) {
  auto s = drawn({{4, "ab漢cd"}});
  s.press({4, 1});
  s.drag({4, 3});
  const Line line({Span{"ab", TextStyle::bold()}, Span{"漢cd", TextStyle::with_fg(terminal::colors::kCyan)}});
  const Line want({Span{"a", TextStyle::bold()},
                   Span{"b", TextStyle::bold().adding(terminal::attr::kReverse)},
                   Span{"漢", TextStyle::with_fg(terminal::colors::kCyan).adding(terminal::attr::kReverse)},
                   Span{"cd", TextStyle::with_fg(terminal::colors::kCyan)}});
  EXPECT_EQ(s.highlight(4, line), want);
  // Row 5 has no span, so its line comes back unchanged.
  EXPECT_EQ(s.highlight(5, line), line);
  s.clear();
  EXPECT_EQ(s.highlight(4, line), line);
  EXPECT_EQ(s.rows.size(), 1u) << "clearing keeps the frame's rows";
}

TEST(Selection, RowsAreRecordedFromTheTopAndSaturate) {
  Selection s;
  s.add_rows(65534, {"a", "b", "c"});
  // Rows 65534 and 65535 are the last two; "b" is written to 65535 and then overwritten by "c".
  EXPECT_EQ(s.rows, (std::map<std::uint16_t, std::string>{{65534, "a"}, {65535, "c"}}));
}

// What is selected is what was shown: a control character copies as the
// stand-in the person saw, never as the byte that could act in a terminal.
TEST(Selection, VisibleTextCarriesNoControlBytes) {
  const std::string shown = visible_text("a\x1b]52;c;aGk=\x07z\r\x9b");
  // Every byte of the result must be at least 0x20 and not 0x7f, so no raw control byte is left; a
  // tab inside a Line is replaced in the same way.
  for (unsigned char c : shown) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
  EXPECT_EQ(shown.substr(0, 4), "a\xe2\x90\x9b");
  const Line line({Span{"x\ty", {}}});
  EXPECT_EQ(visible_line(line).text(), "x\xe2\x90\x89y");
}

}  // namespace selection_test
}  // namespace vesk::tui::selection
