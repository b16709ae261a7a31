/*
 * Checks how draw_plain stacks the status line, input box, permission question and transcript from
 * the bottom of small buffers, how the transcript scrolls and wraps, where the cursor lands in a
 * wrapped input, and that control bytes never reach cells as such. It also checks that wrap_plain
 * breaks between whole wide characters and at newlines.
 */
#include "tui/plain_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::tui {
namespace plain_frame_test {

// Trailing blanks are dropped so rows compare equal to their visible text.
std::string row_text(const terminal::Buffer& buffer, std::uint16_t row) {
  std::string out;
  for (std::uint16_t c = 0; c < buffer.size().columns; ++c) out += buffer.at(c, row).symbol;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// 8 rows: status on row 7, the two input lines on rows 5 and 6, the question on row 4, and the
// transcript on rows 0 to 3, with its 16-letter line wrapped at 12 columns. The cursor after 3
// characters of "there" sits at column 2 + 3 = 5 on row 6.
TEST(PlainFrame, StacksTranscriptQuestionInputAndStatusFromTheBottom) {
  terminal::Buffer buffer({12, 8});
  PlainFrame frame;
  frame.transcript = {"old", "abcdefghijklmnop", "new"};
  frame.permission = {"allow?"};
  frame.input = {"hi", "there"};
  frame.cursor_row = 1;
  frame.cursor_column = 3;
  frame.status = "idle";
  const auto layout = draw_plain(frame, buffer);
  const auto& cursor = layout.cursor;

  const std::vector<std::string> want = {"old", "abcdefghijkl", "mnop", "new", "allow?", "› hi", "  there"};
  for (std::uint16_t r = 0; r < 7; ++r) EXPECT_EQ(row_text(buffer, r), want[r]) << r;
  EXPECT_EQ(row_text(buffer, 7), "idle");
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(*cursor, (terminal::Position{5, 6}));
}

TEST(PlainFrame, TheNewestRowsWinWhenTheTranscriptIsLong) {
  terminal::Buffer buffer({10, 4});
  PlainFrame frame;
  for (int i = 0; i < 20; ++i) frame.transcript.push_back("line " + std::to_string(i));
  const auto layout = draw_plain(frame, buffer);
  EXPECT_EQ(row_text(buffer, 0), "line 18");
  EXPECT_EQ(row_text(buffer, 1), "line 19");
  EXPECT_EQ(row_text(buffer, 2), "›");
  EXPECT_EQ(layout.viewport, 2u);
  EXPECT_EQ(layout.content, 20u);

  frame.offset = 13;
  terminal::Buffer scrolled({10, 4});
  draw_plain(frame, scrolled);
  EXPECT_EQ(row_text(scrolled, 0), "line 13");
  EXPECT_EQ(row_text(scrolled, 1), "line 14");
}

// The line carries ESC and BEL bytes; every byte left in the drawn cells must be printable.
TEST(PlainFrame, ControlCharactersInTextNeverReachTheTerminalAsSuch) {
  terminal::Buffer buffer({40, 3});
  PlainFrame frame;
  frame.transcript = {"a\x1b]0;title\x07" "b\x1b[2J"};
  draw_plain(frame, buffer);
  for (std::uint16_t c = 0; c < 40; ++c) {
    for (unsigned char ch : buffer.at(c, 0).symbol) EXPECT_GE(ch, 0x20) << c;
  }
}

// 8 columns minus the 2-cell prompt leave 6, so "abcdefghij" wraps into "abcdef" and "ghij". After
// 10 characters the cursor is on the second wrapped row at cell 4, so column 2 + 4 = 6, row 3.
TEST(PlainFrame, ALongInputWrapsAndTheCursorFollows) {
  terminal::Buffer buffer({8, 5});
  PlainFrame frame;
  frame.input = {"abcdefghij"};
  frame.cursor_column = 10;
  const auto layout = draw_plain(frame, buffer);
  EXPECT_EQ(row_text(buffer, 2), "› abcdef");
  EXPECT_EQ(row_text(buffer, 3), "  ghij");
  EXPECT_EQ(layout.cursor, (terminal::Position{6, 3}));

  // Exactly one full row: the cursor waits at the start of the next.
  frame.input = {"abcdef"};
  frame.cursor_column = 6;
  terminal::Buffer full({8, 5});
  EXPECT_EQ(draw_plain(frame, full).cursor, (terminal::Position{2, 3}));
}

TEST(PlainFrame, WideCharactersWrapWhole) {
  // Each character is 2 cells wide: two fit in 5 cells, and the third would make 6, so it starts a
  // new row.
  EXPECT_EQ(wrap_plain("日本語", 5), (std::vector<std::string>{"日本", "語"}));
  EXPECT_EQ(wrap_plain("a\nb", 5), (std::vector<std::string>{"a", "b"}));
}

}  // namespace plain_frame_test
}  // namespace vesk::tui
