#include "support/hex.hpp"

#include <gtest/gtest.h>

namespace vesk::support::hex {
namespace {

TEST(Hex, ReadsEitherCaseAndNothingElse) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(digit_value(c), want) << b;
    EXPECT_EQ(is_digit(c), want >= 0) << b;
  }
}

TEST(Hex, WritesTheLowFourBitsBackAsRead) {
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(digit_value(lower_digit(v)), static_cast<int>(v));
    EXPECT_EQ(digit_value(upper_digit(v)), static_cast<int>(v));
    EXPECT_EQ(lower_digit(v + 16), lower_digit(v));
  }
  EXPECT_EQ(lower_digit(10), 'a');
  EXPECT_EQ(upper_digit(10), 'A');
}

}  // namespace
}  // namespace vesk::support::hex
