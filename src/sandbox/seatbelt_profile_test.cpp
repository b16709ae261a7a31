/*
 * Checks the generated profile text two ways: against stored golden files, and through structural
 * properties such as exclusions repeated for each root, write and network rules only when asked
 * for, and the number of sysctl entries in the base policy.
 */
#include "sandbox/seatbelt_profile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vesk::sandbox::seatbelt {
namespace {

// An unreadable or missing file yields an empty string, so the comparison fails instead of the
// test throwing.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(VESK_TESTDATA_DIR) + "/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Searching resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SeatbeltProfile, MatchesTheGoldenTexts) {
  EXPECT_EQ(profile(0, 0, false), golden("profile_read_only.sb"));
  EXPECT_EQ(profile(2, 3, true), golden("profile_two_roots_network.sb"));
}

TEST(SeatbeltProfile, EveryRootCarriesTheSameExclusions) {
  const std::string text = profile(2, 3, false);
  EXPECT_NE(text.find("(allow file-write*\n  (require-all (subpath (param \"WRITABLE_ROOT_0\")) "
                      "(require-not (subpath (param \"READ_ONLY_0\")))"
                      " (require-not (subpath (param \"READ_ONLY_1\")))"
                      " (require-not (subpath (param \"READ_ONLY_2\"))))\n"
                      "  (require-all (subpath (param \"WRITABLE_ROOT_1\")) "
                      "(require-not (subpath (param \"READ_ONLY_0\")))"
                      " (require-not (subpath (param \"READ_ONLY_1\")))"
                      " (require-not (subpath (param \"READ_ONLY_2\")))))\n"),
            std::string::npos);
  // With the network off, the write rule closes the profile, so its last exclusion ends the text.
  EXPECT_TRUE(text.ends_with("(require-not (subpath (param \"READ_ONLY_2\")))))\n"));
}

TEST(SeatbeltProfile, WritesAndNetworkOnlyWhenAsked) {
  const std::string none = profile(0, 0, false);
  // The pattern needs the asterisk, so the /dev/null rule's file-write-data is not counted.
  EXPECT_EQ(count(none, "file-write*"), 2u);  // only the terminal device rules
  EXPECT_TRUE(none.ends_with("\n(allow file-read*)\n"));
  EXPECT_EQ(none.find("network-outbound"), std::string::npos);

  // With zero read-only paths the exclusion string is empty, so the root's clause closes
  // immediately.
  EXPECT_TRUE(profile(1, 0, false).ends_with("(allow file-write*\n  (require-all (subpath (param \"WRITABLE_ROOT_0\"))))\n"));
  EXPECT_TRUE(profile(0, 0, true).ends_with("\n(allow network-outbound)\n(allow network-inbound)\n"));
}

TEST(SeatbeltProfile, BasePolicyListsFortyNineSysctls) {
  const std::string text = profile(0, 0, false);
  const auto start = text.find("(allow sysctl-read");
  const auto end = text.find("(allow sysctl-write");
  const std::string rule = text.substr(start, end - start);
  // The trailing space in the pattern keeps the prefix entries out of this count. The rule is cut
  // at sysctl-write, so later sysctl rules are never included.
  EXPECT_EQ(count(rule, "(sysctl-name "), 43u);
  EXPECT_EQ(count(rule, "(sysctl-name-prefix "), 6u);
}

}  // namespace
}  // namespace vesk::sandbox::seatbelt
