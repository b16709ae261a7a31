/*
 * Tests the line diff from both ends. A table of text pairs checks the counts and the exact
 * rendered listing: context, gap marker, number columns and line terminators. Separate tests check
 * the 64 KiB cut and its note, the JSON shape and the speed on large inputs. A randomized test
 * checks diff_line_ids against a slow longest-common-subsequence table. The helpers build texts
 * whose lines carry their own numbers, so every expected row can be written out by hand.
 */
#include "tools/line_diff.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "support/json_writer.hpp"
#include "tools/line_diff_myers.hpp"

namespace vesk::tools {
namespace {

// Gives the lines "line from" through "line to", each ending in "\n"; when from is greater than
// to, the text is empty.
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// The numbered lines 1..count, with the lines given replaced by "changed N".
std::string with_changes(int count, std::vector<int> changed) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    bool is_changed = std::find(changed.begin(), changed.end(), i) != changed.end();
    text += (is_changed ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  return text;
}

// One table row. The name becomes the test's suffix through the name generator passed to
// INSTANTIATE_TEST_SUITE_P, so it must be a valid, unique gtest name.
struct DiffCase {
  std::string name;
  std::string old_text;
  std::string new_text;
  std::uint64_t added;
  std::uint64_t removed;
  std::string hunk;
};

class LineDiffListing : public ::testing::TestWithParam<DiffCase> {};

TEST_P(LineDiffListing, RendersCountsAndRows) {
  const DiffCase& c = GetParam();
  const LineDiff diff = line_diff(c.old_text, c.new_text);
  EXPECT_EQ(diff.added, c.added);
  EXPECT_EQ(diff.removed, c.removed);
  EXPECT_EQ(diff.hunk, c.hunk);
}

// A row is the old column, a space, the new column and two spaces, then the line with its own
// terminator; a row whose line has no "\n" gets one. A column is a mark ('-', '+' or space) and
// the number right-aligned to the width of the largest number shown, blank on the side that lacks
// the line. The gap marker sits where the new column starts: three spaces at width one, four at
// width two.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineDiffListing,
    ::testing::Values(
        DiffCase{"EqualTexts", "a\nb\n", "a\nb\n", 0, 0, ""}, DiffCase{"BothEmpty", "", "", 0, 0, ""},
        DiffCase{"FromEmpty", "", "a\nb\nc\n", 3, 0, "   +1  a\n   +2  b\n   +3  c\n"},
        DiffCase{"ToEmpty", "a\nb\n", "", 0, 2, "-1     a\n-2     b\n"},
        DiffCase{"OneLineOfNine", numbered(1, 9), with_changes(9, {5}), 1, 1,
                 " 3  3  line 3\n"
                 " 4  4  line 4\n"
                 "-5     line 5\n"
                 "   +5  changed 5\n"
                 " 6  6  line 6\n"
                 " 7  7  line 7\n"},
        DiffCase{"TwoHunksWithAGap", numbered(1, 30), with_changes(30, {2, 20}), 2, 2,
                 "  1   1  line 1\n"
                 "- 2      line 2\n"
                 "    + 2  changed 2\n"
                 "  3   3  line 3\n"
                 "  4   4  line 4\n"
                 "    \u22EE\n"
                 " 18  18  line 18\n"
                 " 19  19  line 19\n"
                 "-20      line 20\n"
                 "    +20  changed 20\n"
                 " 21  21  line 21\n"
                 " 22  22  line 22\n"},
        DiffCase{"FourUnchangedBetweenStayOneHunk", numbered(1, 8), with_changes(8, {2, 7}), 2, 2,
                 " 1  1  line 1\n"
                 "-2     line 2\n"
                 "   +2  changed 2\n"
                 " 3  3  line 3\n"
                 " 4  4  line 4\n"
                 " 5  5  line 5\n"
                 " 6  6  line 6\n"
                 "-7     line 7\n"
                 "   +7  changed 7\n"
                 " 8  8  line 8\n"},
        DiffCase{"FiveUnchangedBetweenSplit", numbered(1, 9), with_changes(9, {2, 8}), 2, 2,
                 " 1  1  line 1\n"
                 "-2     line 2\n"
                 "   +2  changed 2\n"
                 " 3  3  line 3\n"
                 " 4  4  line 4\n"
                 "   \u22EE\n"
                 " 6  6  line 6\n"
                 " 7  7  line 7\n"
                 "-8     line 8\n"
                 "   +8  changed 8\n"
                 " 9  9  line 9\n"},
        DiffCase{"MissingFinalLineFeed", "a\nb\n", "a\nb", 1, 1, " 1  1  a\n-2     b\n   +2  b\n"},
        DiffCase{"CarriageReturnStaysInRow", "a\r\nb\r\n", "a\r\nc\r\n", 1, 1, " 1  1  a\r\n-2     b\r\n   +2  c\r\n"},
        DiffCase{"LoneCarriageReturnEndsALine", "a\rb\r", "a\rc\r", 1, 1, " 1  1  a\r\n-2     b\r\n   +2  c\r\n"},
        DiffCase{"InsertionInTheMiddle", "a\nb\nc\nd\n", "a\nb\nX\nc\nd\n", 1, 0,
                 " 1  1  a\n 2  2  b\n   +3  X\n 3  4  c\n 4  5  d\n"},
        DiffCase{"RepeatedLineRemovalSlidesToOneRun", "a\nx\nx\nx\nb\n", "a\nx\nb\n", 0, 2,
                 " 1  1  a\n 2  2  x\n-3     x\n-4     x\n 5  3  b\n"},
        DiffCase{"NumberWidthFollowsLargestShown", numbered(1, 12), with_changes(12, {9}), 1, 1,
                 "  7   7  line 7\n"
                 "  8   8  line 8\n"
                 "- 9      line 9\n"
                 "    + 9  changed 9\n"
                 " 10  10  line 10\n"
                 " 11  11  line 11\n"}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return info.param.name; });

// Every line differs, so both sides are marked in full. At about fifty bytes a row, the 8000 rows
// run far past the cut.
TEST(LineDiff, LongListingIsCutButCountsStayWhole) {
  std::string old_text, new_text;
  for (int i = 0; i < 4000; ++i) {
    old_text += "old line number " + std::to_string(i) + " with some padding text\n";
    new_text += "new line number " + std::to_string(i) + " with some padding text\n";
  }
  const LineDiff diff = line_diff(old_text, new_text);
  // The counts come out whole even though the listing is cut.
  EXPECT_EQ(diff.added, 4000u);
  EXPECT_EQ(diff.removed, 4000u);
  // The note is appended after the cut, so the hunk may exceed 65536 bytes by at most the note's
  // length.
  const std::string note = "\n\u2026 diff truncated";
  ASSERT_GT(diff.hunk.size(), note.size());
  EXPECT_EQ(diff.hunk.substr(diff.hunk.size() - note.size()), note);
  EXPECT_LE(diff.hunk.size(), 65536 + note.size());
}

TEST(LineDiff, CutNeverSplitsACharacter) {
  // Rows of three-byte characters, so the cut falls inside one unless it steps back.
  std::string new_text;
  // Each row is 20 ASCII bytes followed by six three-byte characters.
  for (int i = 0; i < 3000; ++i) new_text += std::string(20, 'x') + "\u2603\u2603\u2603\u2603\u2603\u2603\n";
  const LineDiff diff = line_diff("", new_text);
  const std::string note = "\n\u2026 diff truncated";
  // Drops the note's length from the end to get back the part kept before the note.
  const std::string kept = diff.hunk.substr(0, diff.hunk.size() - note.size());
  EXPECT_LE(kept.size(), 65536u);
  // Every snowman in the kept part is whole.
  std::size_t pos = kept.size();
  while (pos > 0 && (static_cast<unsigned char>(kept[pos - 1]) & 0x80)) --pos;
  // Steps back over the trailing bytes with the high bit set. Every non-ASCII character here is
  // three bytes, so a count that divides by three means the last character is whole.
  EXPECT_EQ((kept.size() - pos) % 3, 0u);
}

// The keys come in the order added, removed, hunk, and the hunk's line feeds are escaped.
TEST(LineDiff, WritesJsonKeysInOrder) {
  EXPECT_EQ(vesk::support::json::to_text(line_diff("a\n", "b\n")),
            R"({"added":1,"removed":1,"hunk":"-1     a\n   +1  b\n"})");
}

// std::clock measures the process's CPU time.
TEST(LineDiff, LargeFilesStayFast) {
  // CPU time, not wall time: a loaded machine must not fail the test.
  [[maybe_unused]] const std::clock_t started = std::clock();
  // 200k lines with scattered edits.
  std::string old_text, new_text;
  for (int i = 0; i < 200000; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    // Edits land where i % 997 == 0, that is at 0, 997, …, 199400 (997 × 200), which gives 201
    // lines on each side.
    new_text += (i % 997 == 0 ? "edited " : "line ") + std::to_string(i) + "\n";
  }
  LineDiff scattered = line_diff(old_text, new_text);
  EXPECT_EQ(scattered.added, 201u);
  EXPECT_EQ(scattered.removed, 201u);

  // A rewrite built from a handful of repeated lines: no line is unique, so
  // the search cannot skip any of them.
  std::mt19937 random(7);
  std::string shuffled_old, shuffled_new;
  for (int i = 0; i < 20000; ++i) {
    shuffled_old += std::to_string(random() % 8) + "\n";
    shuffled_new += std::to_string(random() % 8) + "\n";
  }
  LineDiff rewrite = line_diff(shuffled_old, shuffled_new);
  // The lines kept on the two sides pair up, so the old side keeps as many as the new; this holds
  // only when removed equals added.
  EXPECT_EQ(20000 - rewrite.removed, 20000 - rewrite.added);
#ifndef __SANITIZE_ADDRESS__
  // Unoptimised sanitizer builds are far slower; the bound is for real builds.
  EXPECT_LT(double(std::clock() - started) / CLOCKS_PER_SEC, 5.0);
#endif
}

// The length of a longest common subsequence, the slow way.
std::size_t lcs(const std::vector<detail::LineId>& a, const std::vector<detail::LineId>& b) {
  // t[i][j] is the length of a longest common subsequence of a[i..] and b[j..], filled from the
  // ends backward. It costs O(n·m) time and space, so it is fit only for the small inputs used
  // here.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t[0][0];
}

// Sequences of 0 to 24 ids drawn from one to five symbols, so repeated lines are common and the
// clean-up's sliding is exercised. With at most 48 lines a search stays far below the cost limit,
// so the shortest script is required.
TEST(LineDiffMyers, FindsAShortestScriptThatPairsEqualLines) {
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    std::vector<detail::LineId> a(random() % 25), b(random() % 25);
    const unsigned alphabet = 1 + random() % 5;
    for (auto& id : a) id = random() % alphabet;
    for (auto& id : b) id = random() % alphabet;
    const detail::LineChanges changes = detail::diff_line_ids(a, b);
    std::vector<detail::LineId> kept_a, kept_b;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!changes.removed[i]) kept_a.push_back(a[i]);
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (!changes.added[j]) kept_b.push_back(b[j]);
    }
    // Equal kept sequences show that the unmarked lines pair up in order, even after the sliding.
    ASSERT_EQ(kept_a, kept_b) << "round " << round;
    // A kept length equal to the table's shows that the script is a shortest one.
    ASSERT_EQ(kept_a.size(), lcs(a, b)) << "round " << round;
  }
}

}  // namespace
}  // namespace vesk::tools
