/*
 * Runs DirectoryOverride::matches and directory_pattern_matches over a table of pattern and
 * directory pairs, then checks home handling, lossy UTF-8, running time on hostile patterns and
 * the messages of check. Each table case goes through the public member with one fixed home, so
 * "~" patterns expand to it before being split into segments.
 */
#include "config-types/directory_override.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace vesk::config_types {
namespace {

TEST(DirectoryOverride, MatchesByWholeSegments) {
  struct Case {
    const char* pattern;
    const char* directory;
    bool matches;
  };
  // Given without a trailing slash; "~" expands to the normalized home, and a "/" is added only
  // when text follows the "~".
  const std::optional<std::string_view> home = "/Users/ann";
  const Case cases[] = {
      {"~/work/**", "/Users/ann/work", true},
      {"~/work/**", "/Users/ann/work/app", true},
      {"~/work/**", "/Users/ann/work/app/src/deep", true},
      {"~/work/**", "/Users/ann/workshop", false},
      {"~/work/*", "/Users/ann/work/app", true},
      {"~/work/*", "/Users/ann/work", false},
      {"~/work/*", "/Users/ann/work/app/src", false},
      {"~/work", "/Users/ann/work", true},
      {"~/work", "/Users/ann/work/app", false},
      {"~", "/Users/ann", true},
      {"~/", "/Users/ann", true},
      {"~\\", "/Users/ann", true},
      {"~work", "/Users/ann/work", true},
      {"~/work/", "/Users/ann/work", false},
      {"~/work/", "/Users/ann/work/", false},
      {"/Users/*/work/**", "/Users/ann/work/app", true},
      {"/Users/ann/w?rk/**", "/Users/ann/work/app", true},
      {"/users/ann/**", "/Users/ann/work/app", false},
      {"work/**", "/Users/ann/work/app", false},
      {"**/app", "/Users/ann/work/app", true},
      {"**/app", "/Users/ann/work/app/src", false},
      {"*/Users/ann/work/app", "/Users/ann/work/app", true},
      {"C:\\Users\\ann\\**", "C:/Users/ann/x", true},
      {"/Users/ann/work/app", "/Users/ann/work/app//", true},
      {"/Users/ann/work/app", "\\Users\\ann\\work\\app", true},
      {"/", "/", true},
      {"/**", "/", true},
      {"/a/*b*c", "/a/xxbyyc", true},
      {"/a/*b*c", "/a/xxbyy", false},
      {"/a/**/**/b", "/a/b", true},
      {"/é/?", "/é/ü", true},
      {" /a", "/a", false},
  };
  for (const auto& c : cases) {
    // matches reads only `match`; the provider is set just to make the entry a realistic one.
    DirectoryOverride entry{.match = c.pattern, .provider = "p"};
    EXPECT_EQ(entry.matches(c.directory, home), c.matches) << c.pattern << " against " << c.directory;
  }
}

// A home of "/Users/ann/" loses its trailing slash, so it lines up like the one without. With no
// home only the "~" pattern fails; an absolute pattern never consults it.
TEST(DirectoryOverride, HomeWithTrailingSlashAndNoHome) {
  DirectoryOverride entry{.match = "~/work/**", .model = "m"};
  EXPECT_TRUE(entry.matches("/Users/ann/work/app", "/Users/ann/"));
  EXPECT_FALSE(entry.matches("/Users/ann/work/app", std::nullopt));
  DirectoryOverride plain{.match = "/Users/ann/**", .model = "m"};
  EXPECT_TRUE(plain.matches("/Users/ann/work/app", std::nullopt));
}

// "\xff" is not valid UTF-8, and the test expects it to become exactly one character, so "?"
// matches it.
TEST(DirectoryOverride, InvalidUtf8DirectoryIsReplacedNotRefused) {
  DirectoryOverride entry{.match = "/a/?", .model = "m"};
  EXPECT_TRUE(entry.matches("/a/\xff", std::nullopt));
}

TEST(DirectoryOverride, HostilePatternsFinishQuickly) {
  // Twenty "**" segments before a segment that never matches: a naive
  // recursive split would try on the order of C(60, 20) ways.
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "/**";
  pattern += "/never";
  std::string directory;
  for (int i = 0; i < 60; ++i) directory += "/d";
  // And one segment of many stars against a long name that fails at the end.
  std::string stars = "/" + std::string(200, '*') + "x";
  std::string name = "/" + std::string(5000, 'a');

  // CPU time, so a loaded machine cannot fail it.
  const std::clock_t start = std::clock();
  // Twenty "**" rows against 61 directory segments ("" plus sixty "d") fill a small table; "never"
  // fails on every segment.
  EXPECT_FALSE(directory_pattern_matches(pattern, directory, std::nullopt));
  EXPECT_FALSE(directory_pattern_matches(stars, name, std::nullopt));
  std::string many;
  // About 4000 pattern segments against 61: still one table row per pattern segment, and "zz" can
  // never take the last "d".
  for (int i = 0; i < 2000; ++i) many += "/**/*";
  EXPECT_FALSE(directory_pattern_matches(many + "/zz", directory, std::nullopt));
  // Two seconds of CPU time covers all three calls together.
  EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 2.0);
}

TEST(DirectoryOverride, CheckNamesTheFirstBrokenRule) {
  struct Case {
    DirectoryOverride entry;
    const char* error;
  };
  // A blank `match` wins even when a provider is set. Only an empty provider string is refused, so
  // " " passes, and `model` has no emptiness rule at all, so "" passes.
  const Case cases[] = {
      {{.match = "  ", .provider = "p"}, "dir.match must not be empty"},
      {{.match = "~/x"}, "dir entry for match = \"~/x\" sets neither provider nor model"},
      {{.match = "~/x", .provider = ""}, "dir.provider must not be empty (match = \"~/x\")"},
      {{.match = "~/x", .provider = " "}, nullptr},
      {{.match = "~/x", .model = ""}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.entry.check();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // ASSERT stops the case before error() would be read from a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk::config_types
