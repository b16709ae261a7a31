#include <gtest/gtest.h>

#include <chrono>
#include <random>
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
  // Inline pieces with no white space between them in the source stay
  // together across a change of style; soft breaks join lines.
  EXPECT_EQ(md("**bold**, a\nb"), (Lines{"<>[b:bold]<,>< ><a>< ><b>"}));
  EXPECT_EQ(md("A **bold**, `code`; and *it*. (**p**)"),
            (Lines{"<><A>< >[b:bold]<,>< >[fg3:code]<;>< ><and>< >[i:it]<.>< ><(>[b:p]<)>"}));
  EXPECT_EQ(md("x*y* *z* w"), (Lines{"<><x>[i:y]< >[i:z]< ><w>"}));
  // Glued pieces wrap as one word.
  EXPECT_EQ(md("aaa **bb**, c", 6), (Lines{"<><aaa>", "<>[b:bb]<,>< ><c>"}));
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

TEST(Markdown, WrapPlainCountsCells) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(wrap_plain("abcdefg", 3), (Pieces{"abc", "def", "g"}));
  EXPECT_EQ(wrap_plain("", 3), (Pieces{""}));
  EXPECT_EQ(wrap_plain("字字字x", 4), (Pieces{"字字", "字x"}));
  EXPECT_EQ(wrap_plain("a字b", 2), (Pieces{"a", "字", "b"}));
  EXPECT_EQ(wrap_plain("字", 1), (Pieces{"字"}));  // too wide: alone
}

// A code block's tabs become spaces up to the next stop, wide characters
// wrap by the cells they take, and nothing is cut off.
TEST(Markdown, CodeBlocksExpandTabsAndWrapByCells) {
  const auto lines = render("```\n\treturn 1\n```\n", 40, {});
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].text(), "          return 1");
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "字";
  std::string shown;
  for (const auto& line : render("```\n" + wide + "END\n```\n", 40, {})) {
    EXPECT_LE(line.width(), 40u) << line.text();
    shown += line.text().substr(std::min<std::size_t>(2, line.text().size()));
  }
  EXPECT_EQ(shown, wide + "END");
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

// A random reply built from lines that open, continue and close every kind
// of block, so that cut points fall inside tables, lists, fences and quotes
// that are still open, lazy continuations, setext underlines and CR line ends.
std::string random_reply(std::mt19937& rng) {
  static const std::vector<std::string> pieces{
      "# Title", "## Sub *em*", "plain words here", "more **strong** text and `code`", "",
      "", "- item", "- item two", "  - nested", "1. first", "2. second", "3) other", "10. ten",
      "> quote", "> > deeper", "lazy line", "```", "```cpp", "~~~", "    indented code", "---", "===",
      "***", "| a | b |", "|---|:-:|", "| c | d |", "|x|", "text | with | pipes", "<div>", "</div>",
      "<!-- note", "-->", "- [x] done", "~~gone~~ [link](http://x.io)", "[link][ref]", "line with\\",
      "trailing  ", "\t- tabbed", "   # indented heading", "> - quoted item", ">     quoted code", "  continued",
      "* star", "+ plus", "漢字 wide ✓", "bad \xff byte",
  };
  std::string text;
  const int lines = 1 + static_cast<int>(rng() % 40);
  for (int k = 0; k < lines; ++k) {
    text += pieces[rng() % pieces.size()];
    const unsigned end = rng() % 20;
    text += end == 0 ? "\r\n" : end == 1 ? "\r" : "\n";
  }
  if (rng() % 10 == 0) text += "\n[ref]: http://r.io\n";
  if (rng() % 20 == 0) {
    std::string wide = "|";
    for (int k = 0; k < 1001; ++k) wide += "a|";
    text += wide + "\n";
  }
  return text;
}

// The streamed reply must draw exactly what a full render of the same text
// draws, after every delta, wherever the deltas cut it.
TEST(Markdown, StreamedRenderEqualsFullRender) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_reply(rng);
    const std::size_t width = 8 + rng() % 60;
    Stream stream;
    std::size_t at = 0;
    while (at < text.size()) {
      at = std::min(text.size(), at + 1 + rng() % 12);
      const std::string_view shown(text.data(), at);
      ASSERT_EQ(golden::show(stream.render(shown, width, {})), golden::show(render(shown, width, {})))
          << "round " << round << " at " << at << " of:\n" << text;
    }
  }
}

// A reply laid out a piece at a time draws exactly what a full render
// draws, however small the pieces, and each piece lays out again alike.
TEST(Markdown, RenderInPiecesEqualsFullRender) {
  std::mt19937 rng(12);
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_reply(rng);
    const std::size_t width = 8 + rng() % 60;
    const std::size_t piece = 1 + rng() % 64;
    std::vector<terminal::Line> joined;
    render_in_pieces(text, width, {}, piece, [&](std::vector<terminal::Line> lines, const Piece& made) {
      // Each piece is laid out again the same from the text alone.
      ASSERT_EQ(made.rows, lines.size());
      ASSERT_EQ(golden::show(render_piece(text, made, width, {})), golden::show(lines)) << "round " << round;
      for (auto& l : lines) joined.push_back(std::move(l));
    });
    ASSERT_EQ(golden::show(joined), golden::show(render(text, width, {})))
        << "round " << round << " pieces of " << piece << " of:\n" << text;
  }
}

// Whatever the stream kept, a text that is not an extension of the last one
// (an edit, a narrower frame) draws as itself.
TEST(Markdown, StreamStartsOverWhenTheTextIsNoLongerAnExtension) {
  Stream stream;
  const std::string first = "# one\n\npara one\n\n- a\n- b\n\nlast";
  EXPECT_EQ(golden::show(stream.render(first, 40, {})), golden::show(render(first, 40, {})));
  for (const std::string text : {"# two\n\npara two\n\nlast", "# one\n\npara one\n\n1. a\n", "x"}) {
    EXPECT_EQ(golden::show(stream.render(text, 40, {})), golden::show(render(text, 40, {}))) << text;
  }
  EXPECT_EQ(golden::show(stream.render(first, 12, {})), golden::show(render(first, 12, {})));
}

}  // namespace
}  // namespace vesk::tui::draw::markdown
