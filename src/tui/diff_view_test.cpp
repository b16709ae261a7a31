#include <gtest/gtest.h>

#include "tools/line_diff.hpp"
#include "tui/diff_view.hpp"
#include "tui/render_golden.hpp"

namespace vesk::tui::draw {
namespace {

struct DiffRows {
  std::vector<terminal::Line> lines;
  std::vector<SelectionBounds> bounds;
};

DiffRows diff_rows(std::string_view text, std::size_t width, std::string_view prefix = "  ", Theme theme = Theme::light) {
  DiffRows out;
  push_diff_block(out.lines, out.bounds, prefix, text, width, theme);
  return out;
}

TEST(DiffView, NumberedRowsFromTheToolsDiff) {
  const auto diff = tools::line_diff("a\nb\nc\n", "a\nB\nc\nd\n");
  const auto rows = diff_rows(diff.hunk, 12);
  const std::vector<std::string> want{
      "<  >[fg8:1  ][fg8:a]",
      "<  >[fg8:2- ][fg1,bg#ffebe9:b      ]",
      "<  >[fg8:2+ ][fg2,bg#e6ffec:B      ]",
      "<  >[fg8:3  ][fg8:c]",
      "<  >[fg8:4+ ][fg2,bg#e6ffec:d      ]",
      "<  >[fg8:][fg8:]",
  };
  const auto shown = golden::show(rows.lines);
  EXPECT_EQ(shown, want);
  // The selection takes the code, not the prefix and the number.
  ASSERT_EQ(rows.bounds.size(), rows.lines.size());
  EXPECT_EQ(rows.bounds[1], (std::pair<std::size_t, std::size_t>{5, 6}));
}

TEST(DiffView, ColumnWidthsLabelsAndFallbacks) {
  // Column width 3: the added line 12 and the removed line 7.
  EXPECT_EQ(diff_columns("     + 12  x", 3), (DiffColumns{" 12+ ", "x", '+'}));
  EXPECT_EQ(diff_columns("-  7       y", 3), (DiffColumns{"  7- ", "y", '-'}));
  EXPECT_FALSE(diff_columns("-  7    1  y", 3));  // a removed line has no new number
  EXPECT_EQ(diff_row_width(" 10  10  text"), 2u);
  EXPECT_FALSE(diff_row_width("plain words"));

  // No number columns: shown line by line, coloured by the first character.
  auto plain = golden::show(diff_rows("+add\n-del\nctx", 10, "", Theme::dark).lines);
  EXPECT_EQ(plain[0], "<>[fg8:][fg2,bg#142e1a:+add      ]");
  EXPECT_EQ(plain[1], "<>[fg8:][fg1,bg#381818:-del      ]");
  EXPECT_EQ(plain[2], "<>[fg8:][fg8:ctx]");

  // A label that leaves less than two columns disappears.
  auto narrow = diff_rows(" 1  1  abc", 4, "");
  EXPECT_EQ(narrow.lines[0].spans[1].text, "");
  // Tabs take four columns and a wide character never splits.
  auto wide = golden::show(diff_rows("x\t漢字", 6, "").lines);
  EXPECT_EQ(wide, (std::vector<std::string>{"<>[fg8:][fg8:x    ]", "<>[fg8:][fg8:漢字]"}));
}

}  // namespace
}  // namespace vesk::tui::draw
