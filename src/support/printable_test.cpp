#include "support/printable.hpp"

#include <gtest/gtest.h>

namespace vesk::support {
namespace {

TEST(Printable, EscapesControlsAndStrayBytesAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain-name_1.json", "plain-name_1.json"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"a\nb\tc\x7f\xc2\x9b"
       "d \xc3\xa9",
       "a\\nb\\tc\\u{7f}\\u{9b}d \xc3\xa9"},
      {"x\x1b]0;PWNED\x07y\r", "x\\u{1b}]0;PWNED\\u{7}y\\r"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"\xff", "\\xff"},
      {"\x9b"
       "31m",
       "\\x9b31m"},
      // Bidirectional controls: a line that reads one way and shows another.
      {"ok \xe2\x80\xae"
       "lave\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
       "ok \\u{202e}lave\\u{2066}x\\u{2069}\\u{200f}\\u{61c}"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\x8e\xe2\x81\xa7\xe2\x81\xa8",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{200e}\\u{2067}\\u{2068}"},
      // Right-to-left letters themselves are text, shown as they are.
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
  };
  // Each failure prints its raw input, so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace vesk::support
