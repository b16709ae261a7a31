/*
 * Checks apply_hunks, seek and split_file_lines against tables of cases. Each apply case writes
 * its hunks as the body of a one-section update patch, so they pass through parse exactly as real
 * hunks do. A case then expects either the new file text or a "no_match" error whose message names
 * "src/f.txt". The seek cases call it directly with file lines, a pattern, a start index and the
 * end-of-file flag, and compare the returned index. Case names become the test names.
 */
#include "tools/patch_hunks.hpp"

#include <gtest/gtest.h>

namespace vesk::tools::apply_patch {
namespace {

// The hunks of a one-section update patch, e.g. "@@\n a\n-b\n+c".
std::vector<Hunk> hunks_of(const std::string& body) {
  // The body is wrapped in an envelope with one "*** Update File: f" section. Every body below
  // starts with "@@", so parsing yields exactly that one Update section.
  auto parsed = parse("*** Begin Patch\n*** Update File: f\n" + body + "\n*** End Patch\n");
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  // After a recorded parse failure the helper returns no hunks instead of reading an absent value.
  if (!parsed) return {};
  // std::get throws if the first section is not an Update, which turns a malformed case into a
  // test error.
  return std::get<Section::Update>(parsed->front().value).hunks;
}

// One apply case. A non-empty `error` means the exact no_match message is expected, and `result`
// is then ignored.
struct ApplyCase {
  std::string name;
  std::string text;
  std::string hunks;
  std::string result;  // expected new text, when `error` is empty
  std::string error;
};

class ApplyHunks : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyHunks, GivesTheNewTextOrNoMatch) {
  const ApplyCase& c = GetParam();
  const std::vector<Hunk> hunks = hunks_of(c.hunks);
  // This display path is the one quoted in the expected error messages.
  auto applied = apply_hunks(c.text, hunks, "src/f.txt");
  if (c.error.empty()) {
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    EXPECT_EQ(*applied, c.result);
  } else {
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().kind, "no_match");
    EXPECT_EQ(applied.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyHunks,
    ::testing::Values(
        ApplyCase{"ReplacesOneLine", "a\nb\nc\n", "@@\n a\n-b\n+B\n c", "a\nB\nc\n", ""},
        ApplyCase{"CrLfFileMatchesOnTrailingWhiteSpacePass", "x\r\ny\r\n", "@@\n x\n-y\n+z", "x\r\nz\n", ""},
        ApplyCase{"IndentationDiffersKeepsFileIndentForContext", "def f():\n    a = 1\n    b = 2\n",
                  "@@\n def f():\n   a = 1\n-  b = 2\n+  b = 3", "def f():\n    a = 1\n  b = 3\n", ""},
        ApplyCase{"ExactMatchFurtherDownBeatsLooseOneNearer", "x \nx\n", "@@\n-x\n+y", "x \ny\n", ""},
        ApplyCase{"HunksTakeFirstMatchesInOrder", "k\nv\nk\nv\nk\nv\n", "@@\n k\n-v\n+1\n@@\n k\n-v\n+2",
                  "k\n1\nk\n2\nk\nv\n", ""},
        ApplyCase{"EndOfFileHunkPrefersTheEnd", "a\nz\na\nz\n", "@@\n a\n-z\n+Z\n*** End of File", "a\nz\na\nZ\n", ""},
        ApplyCase{"EndOfFileHunkFallsBackToEarlierMatch", "a\nz\nq\nr\n", "@@\n a\n-z\n+Z\n*** End of File",
                  "a\nZ\nq\nr\n", ""},
        ApplyCase{"SearchStartsAfterTheHeaderLine", "class A:\nx\n", "@@ class A:\n class A:\n-x", "",
                  "src/f.txt: hunk context not found, starting at `class A:`"},
        ApplyCase{"HeaderLineRepeatedFurtherDownStillMatches", "class A:\nclass A:\nx\n", "@@ class A:\n class A:\n-x",
                  "class A:\nclass A:\n", ""},
        ApplyCase{"HeaderMovesTheCursor", "x\ndef g():\nx\n", "@@ def g():\n-x\n+y", "x\ndef g():\ny\n", ""},
        ApplyCase{"HeaderMustBeTheWholeLine", "x\ndef g():\nx\n", "@@ def g()\n-x\n+y", "y\ndef g():\nx\n", ""},
        ApplyCase{"HeaderMatchingNothingIsIgnored", "a\nb\n", "@@ nowhere\n-b\n+c", "a\nc\n", ""},
        ApplyCase{"AddedLinesOnlyGoToTheTop", "a\nb\nc\n", "@@\n+top", "top\na\nb\nc\n", ""},
        ApplyCase{"AddedLinesOnlyGoAfterTheHeader", "a\nb\nc\n", "@@ b\n+after b", "a\nb\nafter b\nc\n", ""},
        ApplyCase{"NoFinalLineFeedIsKept", "only", "@@\n-only\n+changed", "changed", ""},
        ApplyCase{"EmptyFileGetsALine", "", "@@\n+line", "line\n", ""},
        ApplyCase{"RemovingEverythingLeavesEmpty", "a\nb\n", "@@\n-a\n-b", "", ""},
        ApplyCase{"TwoFinalLineFeedsKeepTheEmptyLastLine", "a\n\n", "@@\n-a\n+b\n ", "b\n\n", ""},
        ApplyCase{"AllBlankOldLinesReportBlank", "a\n", "@@\n \n-  \n+x", "",
                  "src/f.txt: hunk context not found, starting at `<blank>`"},
        ApplyCase{"FirstNonBlankOldLineIsReported", "a\n", "@@\n \n-  wanted \n+x", "",
                  "src/f.txt: hunk context not found, starting at `  wanted `"},
        ApplyCase{"SecondHunkSearchesAfterTheFirst", "a\nb\n", "@@\n-b\n+c\n@@\n-a", "",
                  "src/f.txt: hunk context not found, starting at `a`"}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return info.param.name; });

// One seek case. `found` is the expected line index, or nullopt for no match.
struct SeekCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string_view> pattern;
  // The start may lie past the last line; the cases show it clamped, so an empty pattern at start
  // 5 on two lines gives 2.
  std::size_t start;
  bool end_of_file;
  std::optional<std::size_t> found;
};

class Seek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(Seek, FindsTheMatchPosition) {
  const SeekCase& c = GetParam();
  EXPECT_EQ(seek(c.lines, c.pattern, c.start, c.end_of_file), c.found);
}

// With end_of_file, the end is tried before `start`: pattern "b" at start 5 still gives 1. With
// start 1 on "a","b", the end try fails, and no later search reaches "a" at 0, so nothing is
// found. A no-break space counts as white space in the trimmed pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, Seek,
    ::testing::Values(SeekCase{"EmptyPatternAtStart", {"a", "b"}, {}, 1, false, 1},
                      SeekCase{"EmptyPatternClampedToLength", {"a", "b"}, {}, 5, true, 2},
                      SeekCase{"LongerThanFile", {"a"}, {"a", "b"}, 0, false, std::nullopt},
                      SeekCase{"StartPastLastCandidate", {"a", "b"}, {"a"}, 2, false, std::nullopt},
                      SeekCase{"EndOfFileTriedBeforeStart", {"a", "b"}, {"b"}, 5, true, 1},
                      SeekCase{"SurroundingWhiteSpace", {"  a\t", "b"}, {"a"}, 0, false, 0},
                      SeekCase{"UnicodeSpacesCount", {"a\u00A0"}, {"a"}, 0, false, 0},
                      SeekCase{"NoRetryWhenStartIsLast", {"a", "b"}, {"a"}, 1, true, std::nullopt}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return info.param.name; });

// "\n" is one empty line, and "a\n\n" keeps its empty second line because only one final line feed
// is dropped.
TEST(SplitFileLines, DropsOneFinalLineFeed) {
  EXPECT_EQ(split_file_lines(""), std::vector<std::string>{});
  EXPECT_EQ(split_file_lines("\n"), std::vector<std::string>{""});
  EXPECT_EQ(split_file_lines("a\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_file_lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_file_lines("a\n\n"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(split_file_lines("a\r\n"), std::vector<std::string>{"a\r"});
}

}  // namespace
}  // namespace vesk::tools::apply_patch
