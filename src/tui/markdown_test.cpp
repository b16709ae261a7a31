#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tui/markdown.hpp"
#include "tui/render_golden.hpp"

namespace vesk::tui::draw::markdown {
namespace {

using Lines = std::vector<std::string>;

Lines md(std::string_view text, std::size_t width = 40) { return golden::show(render(text, width, {})); }

TEST(Markdown, BlocksAndSpacing) {
  EXPECT_EQ(md(""), Lines{""});
  EXPECT_EQ(md("word"), Lines{"<><word>"});
  EXPECT_EQ(md("one\n\ntwo"), (Lines{"<><one>", "", "<><two>"}));
  EXPECT_EQ(md("## Title\n\nbody"), (Lines{"<>[fg5,b:##]< >[fg5,b:Title]", "", "<><body>"}));
  // Adjacent inline pieces are separate words; soft breaks join lines.
  EXPECT_EQ(md("**bold**, a\nb"), (Lines{"<>[b:bold]< ><,>< ><a>< ><b>"}));
  EXPECT_EQ(md("a\n\n---\n\nb", 5), (Lines{"<><a>", "", "{fg8}<─────>", "", "<><b>"}));
}

TEST(Markdown, ListsQuotesAndCode) {
  EXPECT_EQ(md("- a\n- b"), (Lines{"<  ><- >< ><a>", "<  ><- >< ><b>"}));
  EXPECT_EQ(md("9. a\n10. b\n11. c"), (Lines{"<   ><9. >< ><a>", "<    ><10. >< ><b>", "<    ><11. >< ><c>"}));
  EXPECT_EQ(md("> one two three", 9), (Lines{"<> ><one>< ><two>", "<  ><three>"}));
  EXPECT_EQ(md("```rust\nfn main() {}\n```\nafter", 10),
            (Lines{"{fg3}<  fn main(>", "{fg3}<  ) {}>", "", "<><after>"}));
  EXPECT_EQ(md("[docs](http://x.io) and <http://y.io>"),
            (Lines{"<>[fg6,u:docs]< >[fg6,u:(http://x.io)]< ><and>< >[fg6,u:http://y.io]"}));
  EXPECT_EQ(md("- [x] done\n\n<b>hi</b> `c d`"),
            (Lines{"<  ><- >< ><done>", "", "<><hi>< >[fg3:c]< >[fg3:d]"}));
  // A word wider than the room starts its own line and is cut.
  EXPECT_EQ(md("ab cdefgh ij", 4), (Lines{"<><ab>", "<><cdef>", "<><gh>", "<><ij>"}));
}

TEST(Markdown, Tables) {
  EXPECT_EQ(md("| a | bb |\n|---|--:|\n| ccc | d |"),
            (Lines{"<>[fg8:│]< >[b:a]<   >[fg8:│]< >[b:bb]< >[fg8:│]", "<>[fg8:├─────┼────┤]",
                   "<>[fg8:│]< ><ccc>< >[fg8:│]<  ><d>< >[fg8:│]"}));
  // Too narrow for a grid: the cells one below the other.
  EXPECT_EQ(md("| a | b |\n|---|---|\n| c | d |", 8), (Lines{"<>[b:a]", "<>[b:b]", "<><c>", "<><d>"}));
  // A wide character in a one-column cell shows as the replacement character.
  const auto cell = wrap_table_cell({terminal::Span{"漢x", {}}}, 1);
  ASSERT_EQ(cell.size(), 2u);
  EXPECT_EQ(cell[0].spans[0].text, "\xEF\xBF\xBD");
}

TEST(Markdown, WrapPlainCountsCharacters) {
  EXPECT_EQ(wrap_plain("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  EXPECT_EQ(wrap_plain("", 3), (std::vector<std::string>{""}));
}

// Replies built to be slow or huge must still draw quickly and in bounded
// space: prefixes are cut at the width and wide rows skip the table reader.
TEST(Markdown, PathologicalInputStaysCheap) {
  const std::string quotes = std::string(20000, '>') + " deep\n";
  std::string lists;
  for (int i = 0; i < 20000; ++i) lists += "- ";
  lists += "x\n";
  std::string row = "|";
  for (int i = 0; i < 32000; ++i) row += "a|";
  std::string table = row + "\n" + row + "\n";
  std::string comments;
  for (int i = 0; i < 50000; ++i) comments += "<!--";
  for (std::string_view text : {std::string_view(quotes), std::string_view(lists), std::string_view(table), std::string_view(comments)}) {
    const auto start = std::chrono::steady_clock::now();
    const auto lines = render(text, 80, {});
    const auto took = std::chrono::steady_clock::now() - start;
    std::size_t bytes = 0;
    for (const auto& l : lines) {
      for (const auto& s : l.spans) bytes += s.text.size();
    }
    EXPECT_LT(bytes, 16u << 20);
    // Generous for a loaded machine; the quadratic forms take minutes.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace vesk::tui::draw::markdown
