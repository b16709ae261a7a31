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
      {"a\nb\tc\x7f\xc2\x9b" "d \xc3\xa9", "a\\nb\\tc\\u{7f}\\u{9b}d \xc3\xa9"},
      {"x\x1b]0;PWNED\x07y\r", "x\\u{1b}]0;PWNED\\u{7}y\\r"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"\xff", "\\xff"},
      {"\x9b" "31m", "\\x9b31m"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace vesk::support
