/*
 * Checks the UTF-8 helpers against hand-written byte strings: validity and the offset of the first
 * bad byte, replacement of ill-formed runs, cuts on character boundaries, Unicode white-space
 * trimming, character counts and round trips through the encoder.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::support::utf8 {
namespace {

TEST(Utf8, ValidityOfWellKnownSequences) {
  struct Case {
    std::string bytes;
    std::size_t first_bad;
  };
  // Each case pairs bytes with the offset first_invalid must report, where npos means the bytes
  // are all valid.
  const std::vector<Case> cases = {
      {"", std::string::npos},
      {"plain ascii", std::string::npos},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::string::npos},
      {"\xF4\x8F\xBF\xBF", std::string::npos},  // U+10FFFF
      {"a\xFF", 1},
      {"\xC0\xAF", 0},                 // overlong slash
      {"\xE0\x80\xAF", 0},             // overlong
      {"\xED\xA0\x80", 0},             // surrogate
      {"\xF4\x90\x80\x80", 0},         // past U+10FFFF
      {"ok\xE2\x82", 2},               // truncated at the end
      {"\x80", 0},                     // lone continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid(c.bytes), c.first_bad) << c.bytes;
    EXPECT_EQ(is_valid(c.bytes), c.first_bad == std::string::npos);
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBadRun) {
  // FF never starts a character, so it alone becomes one replacement between a and b.
  EXPECT_EQ(decode_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A well-begun but truncated sequence is one replacement, then decoding resumes.
  EXPECT_EQ(decode_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // Bytes that can never begin a character are replaced one by one.
  EXPECT_EQ(decode_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // ED limits its second byte to 80 through 9F, so A0 ends the run at one byte, and A0 and 80 are
  // then each lone continuations: three replacements.
  EXPECT_EQ(decode_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a, é (2 bytes), € (3 bytes)
  EXPECT_EQ(cut_at_boundary(text, 0), "");
  EXPECT_EQ(cut_at_boundary(text, 1), "a");
  // Byte 2 is the second byte of é, so the cut steps back to 1.
  EXPECT_EQ(cut_at_boundary(text, 2), "a");
  EXPECT_EQ(cut_at_boundary(text, 3), "a\xC3\xA9");
  EXPECT_EQ(cut_at_boundary(text, 5), "a\xC3\xA9");
  EXPECT_EQ(cut_at_boundary(text, 6), text);
  EXPECT_EQ(cut_at_boundary(text, 100), text);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80high\xE2\x80\xA8\xC2\x85"), "high");  // NBSP, ideographic space, LS, NEL
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space_start("  a "), "a ");
  // E2 80 80 is U+2000, the first of the 2000 to 200A white-space range.
  EXPECT_EQ(trim_white_space_end("  a\xE2\x80\x80"), "  a");
}

TEST(Utf8, CountsCharactersNotBytes) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  // FF and FE are each ill-formed and count as one character apiece.
  EXPECT_EQ(count_chars("a\xFF\xFE"), 3u);
}

TEST(Utf8, AppendRoundTripsEveryPlane) {
  // One code point of each encoded length, up to the largest scalar value, must decode back to
  // itself and use every appended byte.
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string out;
    append(out, cp);
    auto decoded = decode_at(out, 0);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code_point, cp);
    EXPECT_EQ(decoded->length, out.size());
  }
}

}  // namespace
}  // namespace vesk::support::utf8
