#include "support/control_pictures.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::support {
namespace {

TEST(TerminalText, ControlsBecomePicturesAndLinesStayLines) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text, caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "plain text, caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      // A clipboard write, a title, a link, a colour and the bell.
      {"\x1b]52;c;cHduZWQ=\x07", "\xe2\x90\x9b]52;c;cHduZWQ=\xe2\x90\x87"},
      {"\x1b]0;title\x1b\\", "\xe2\x90\x9b]0;title\xe2\x90\x9b\\"},
      {"\x1b]8;;http://x\x1b\\a\x1b]8;;\x1b\\",
       "\xe2\x90\x9b]8;;http://x\xe2\x90\x9b\\a\xe2\x90\x9b]8;;\xe2\x90\x9b\\"},
      {"\x1b[2J\r\b", "\xe2\x90\x9b[2J\xe2\x90\x8d\xe2\x90\x88"},
      {std::string("nul\0", 4) + "\x7f", "nul\xe2\x90\x80\xe2\x90\xa1"},
      // C1 as a character and as a stray byte; other bad bytes too.
      {"\xc2\x9b"
       "31m",
       "\xef\xbf\xbd"
       "31m"},
      {"\x9b"
       "31m",
       "\xef\xbf\xbd"
       "31m"},
      {"a\xff\xe2\x9c", "a\xef\xbf\xbd\xef\xbf\xbd"},
      // A right-to-left override and an isolate; the letters stay.
      {"ls \xe2\x80\xae"
       "fr- mr\xe2\x81\xa6\xd7\xa9\xe2\x81\xa9",
       "ls \xef\xbf\xbd"
       "fr- mr\xef\xbf\xbd\xd7\xa9\xef\xbf\xbd"},
      // The marks of ordinary right-to-left text are text: right-to-left,
      // left-to-right and the Arabic letter mark pass as they are.
      {"one: \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8f"
       "abc \xe2\x80\x8e\xd8\x9c",
       "one: \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8f"
       "abc \xe2\x80\x8e\xd8\x9c"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_text(c.text), c.shown) << c.text;
}

TEST(TerminalText, ACharacterSplitBetweenPiecesIsShownWhole) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> shown;  // what each feed returns, then finish
  } cases[] = {
      {{"caf\xc3", "\xa9!"}, {"caf", "\xc3\xa9!", ""}},
      {{"\xf0", "\x9f\x98", "\x80 ok"}, {"", "", "\xf0\x9f\x98\x80 ok", ""}},
      {{"\xc2", "\x9b" "31m"}, {"", "\xef\xbf\xbd" "31m", ""}},
      {{"\x1b", "[31m"}, {"\xe2\x90\x9b", "[31m", ""}},
      // A stray byte is not held: it can never become a character.
      {{"a\x9b"}, {"a\xef\xbf\xbd", ""}},
      // The text ends inside a character.
      {{"end\xe2\x9c"}, {"end", "\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    TerminalText stream;
    std::vector<std::string> shown;
    for (const auto& piece : c.pieces) shown.push_back(stream.feed(piece));
    shown.push_back(stream.finish());
    EXPECT_EQ(shown, c.shown) << c.pieces.front();
  }
}

}  // namespace
}  // namespace vesk::support
