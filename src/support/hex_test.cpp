/*
 * Tests the hex digit helpers and the byte codec. Every byte value is checked against the three
 * digit sets, and both digit writers must read back through digit_value using only the low four
 * bits. encode must give two lower-case digits per byte that decode restores, and decode must
 * accept only whole pairs of valid digits.
 */
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk::support::hex {
namespace {

TEST(Hex, ReadsEitherCaseAndNothingElse) {
  // All 256 byte values are walked, so every byte outside 0-9, a-f and A-F must read as -1,
  // including those with the high bit set.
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
    // Bits above the low four are dropped, so 26 writes the same digit as 10.
    EXPECT_EQ(lower_digit(v + 16), lower_digit(v));
  }
  EXPECT_EQ(lower_digit(10), 'a');
  EXPECT_EQ(upper_digit(10), 'A');
}

TEST(Hex, EncodesEachByteAsTwoLowerDigitsThatDecodeBack) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode(std::string("\x00\xff\x7a\x0f\xf0", 5)), "00ff7a0ff0");
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string digits = encode(every_byte);
  EXPECT_EQ(digits.size(), 512u);
  EXPECT_TRUE(std::ranges::all_of(digits, is_lower_digit));
  EXPECT_EQ(decode(digits), every_byte);
}

TEST(Hex, DecodesPairsOfDigitsOrNothing) {
  EXPECT_EQ(decode(""), std::string());
  EXPECT_EQ(decode("00ff7A"), std::string("\x00\xff\x7a", 3));
  // Forty digits give twenty bytes; the arrow dereferences the optional, which the test takes to
  // be present.
  EXPECT_EQ(decode("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391")->size(), 20u);
  // Each text fails for one reason: an odd digit count ("f", "abc"), a non-digit on either side of
  // a pair ("0g", "g0"), a leading blank, or an 'x'.
  for (const char* bad : {"f", "abc", "0g", "g0", " 0", "0x"}) EXPECT_EQ(decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vesk::support::hex
