/*
 * Checks parse against a table of patches: each case expects either the exact list of sections or
 * a "bad_patch" error with an exact message. Small builders make the expected Add, Delete, Update
 * sections and hunks. Sections compare with their defaulted equality, so paths, move targets, hunk
 * headers, end-of-file flags and every line's kind and text must all agree. The cases cover the
 * envelope, line endings, blank lines, headers, hunk bodies and the error for each malformed
 * shape.
 */
#include "tools/patch_parse.hpp"

#include <gtest/gtest.h>

namespace vesk::tools::apply_patch {
namespace {

using Kind = HunkLineKind;

// Builds an expected Add section; its contents must include each line's final "\n".
Section add(std::string path, std::string contents) { return Section{Section::Add{std::move(path), std::move(contents)}}; }
// Builds an expected Delete section for the path as parse trims it.
Section del(std::string path) { return Section{Section::Delete{std::move(path)}}; }
// Builds an expected Update; pass std::nullopt for no Move line, or "" for an empty one.
Section update(std::string path, std::optional<std::string> move_to, std::vector<Hunk> hunks) {
  return Section{Section::Update{std::move(path), std::move(move_to), std::move(hunks)}};
}
// Defaults mean no "@@" header text and no end-of-file marker.
Hunk hunk(std::vector<HunkLine> lines, std::optional<std::string> header = std::nullopt, bool end_of_file = false) {
  return Hunk{std::move(lines), std::move(header), end_of_file};
}

struct ParseCase {
  std::string name;
  std::string patch;
  // Compared whole, in patch order.
  std::vector<Section> sections;  // expected when `error` is empty
  std::string error;
};

class PatchParse : public ::testing::TestWithParam<ParseCase> {};

// Runs one case: the sections must match when `error` is empty, otherwise parsing must fail with
// that message.
TEST_P(PatchParse, GivesSectionsOrTheExactError) {
  const ParseCase& c = GetParam();
  auto parsed = parse(c.patch);
  if (c.error.empty()) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.sections);
  } else {
    ASSERT_FALSE(parsed.has_value());
    // Every parse failure uses this one kind.
    EXPECT_EQ(parsed.error().kind, "bad_patch");
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// The parsed form of the body "@@\n a\n-b\n+c".
const Hunk kOneChange = hunk({{Kind::Context, "a"}, {Kind::Removed, "b"}, {Kind::Added, "c"}});

// "  *** Begin Patch" fails while "\n\n*** Begin Patch" passes, because the cursor trims only
// CR/LF at the edges. In "*** Update File:  a b ", the trimmed path keeps its inner space as "a
// b". A second "*** End of File" is not section-level inside an update, so it meets the "expected
// a hunk" check. An Add section with no "+" lines gets empty contents.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchParse,
    ::testing::Values(
        ParseCase{"AllThreeKinds",
                  "*** Begin Patch\n*** Add File: new.txt\n+hello\n*** Delete File: old.txt\n"
                  "*** Update File: src/a.txt\n*** Move to: src/b.txt\n@@\n a\n-b\n+c\n*** End Patch\n",
                  {add("new.txt", "hello\n"), del("old.txt"), update("src/a.txt", "src/b.txt", {kOneChange})},
                  ""},
        ParseCase{"EmptyText", "", {}, "patch must start with `*** Begin Patch`"},
        ParseCase{"OnlyLineEndings", "\r\n\n", {}, "patch must start with `*** Begin Patch`"},
        ParseCase{"BeginAfterBlanks", "  *** Begin Patch\n*** End Patch", {}, "patch must start with `*** Begin Patch`"},
        ParseCase{"BeginAfterEmptyLines", "\n\n*** Begin Patch\n*** Delete File: a\n*** End Patch", {del("a")}, ""},
        ParseCase{"OnlyEnvelope", "*** Begin Patch\n*** End Patch\n", {}, "patch contains no file sections"},
        ParseCase{"NoEnd", "*** Begin Patch\n*** Delete File: a\n", {}, "patch must end with `*** End Patch`"},
        ParseCase{"TextAfterEndIgnored", "*** Begin Patch\n*** Delete File: a\n*** End Patch\ngarbage\n@@ x",
                  {del("a")}, ""},
        ParseCase{"CrLfEndings",
                  "*** Begin Patch\r\n*** Update File: f\r\n@@\r\n a\r\n-b\r\n+c\r\n*** End Patch\r\n",
                  {update("f", std::nullopt, {kOneChange})}, ""},
        ParseCase{"TrailingBlanksOnMarkers",
                  "*** Begin Patch  \n*** Update File: f\n@@\n-x\n*** End of File \t\n*** End Patch \n",
                  {update("f", std::nullopt, {hunk({{Kind::Removed, "x"}}, std::nullopt, true)})}, ""},
        ParseCase{"BlankLinesBetweenSections", "*** Begin Patch\n\n*** Delete File: a\n  \n\n*** Delete File: b\n*** End Patch",
                  {del("a"), del("b")}, ""},
        ParseCase{"BlankLineBeforeFirstHunk", "*** Begin Patch\n*** Update File: f\n\n@@\n-x\n*** End Patch", {},
                  "`*** Update File: f`: expected a hunk starting with `@@`, found ``"},
        ParseCase{"MoveAfterBlankLine", "*** Begin Patch\n*** Update File: f\n\n*** Move to: g\n@@\n-x\n*** End Patch",
                  {}, "`*** Update File: f`: expected a hunk starting with `@@`, found ``"},
        ParseCase{"BlankLineInHunkIsContext", "*** Begin Patch\n*** Update File: f\n@@\n-x\n\n*** Delete File: g\n*** End Patch",
                  {update("f", std::nullopt, {hunk({{Kind::Removed, "x"}, {Kind::Context, ""}})}), del("g")}, ""},
        ParseCase{"TwoHeadersInARow", "*** Begin Patch\n*** Update File: f\n@@ class A\n@@ def b\n-x\n*** End Patch", {},
                  "hunk is empty"},
        ParseCase{"EndOfFileRightAfterHeader", "*** Begin Patch\n*** Update File: f\n@@\n*** End of File\n*** End Patch",
                  {}, "hunk is empty"},
        ParseCase{"HunkAtEndOfText", "*** Begin Patch\n*** Update File: f\n@@", {}, "hunk is empty"},
        ParseCase{"NoNewlineNoteInHunk", "*** Begin Patch\n*** Update File: f\n@@\n-x\n\\ No newline at end of file\n*** End Patch",
                  {}, "hunk line must start with ' ', '-' or '+', found `\\ No newline at end of file`"},
        ParseCase{"AddContents", "*** Begin Patch\n*** Add File: a\n+a\n+\n*** Add File: b\n*** End Patch",
                  {add("a", "a\n\n"), add("b", "")}, ""},
        ParseCase{"AddStopsAtNonPlusLine", "*** Begin Patch\n*** Add File: a\n+x\nstray\n*** End Patch", {},
                  "expected a file section header, found `stray`"},
        ParseCase{"UnknownHeader", "*** Begin Patch\n*** Rename File: x\n*** End Patch", {},
                  "expected a file section header, found `*** Rename File: x`"},
        ParseCase{"HeaderCaseMatters", "*** Begin Patch\n*** add file: x\n*** End Patch", {},
                  "expected a file section header, found `*** add file: x`"},
        ParseCase{"IndentedHeaderNotRecognised", "*** Begin Patch\n *** Delete File: x\n*** End Patch", {},
                  "expected a file section header, found ` *** Delete File: x`"},
        ParseCase{"OffendingLineLosesCarriageReturns", "*** Begin Patch\r\n?? x\r\r\n*** End Patch", {},
                  "expected a file section header, found `?? x`"},
        ParseCase{"UpdateWithoutHunks", "*** Begin Patch\n*** Update File:  a b \n*** End Patch", {},
                  "`*** Update File: a b` has no hunks"},
        ParseCase{"UpdateWithOnlyMove", "*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** End Patch", {},
                  "`*** Update File: a` has no hunks"},
        ParseCase{"SecondEndOfFileMarker",
                  "*** Begin Patch\n*** Update File: f\n@@\n-x\n*** End of File\n*** End of File\n*** End Patch", {},
                  "`*** Update File: f`: expected a hunk starting with `@@`, found `*** End of File`"},
        ParseCase{"UnifiedRangesAreHeaderText", "*** Begin Patch\n*** Update File: f\n@@ -1,3 +1,3 @@\n-x\n*** End Patch",
                  {update("f", std::nullopt, {hunk({{Kind::Removed, "x"}}, "-1,3 +1,3 @@")})}, ""},
        ParseCase{"SeveralHunksWithHeaders",
                  "*** Begin Patch\n*** Update File: f\n@@  def a():  \n-x\n+y\n@@\n+z\n*** End Patch",
                  {update("f", std::nullopt,
                          {hunk({{Kind::Removed, "x"}, {Kind::Added, "y"}}, "def a():"), hunk({{Kind::Added, "z"}})})},
                  ""},
        ParseCase{"TrailingBlanksOfHunkLinesStay", "*** Begin Patch\n*** Update File: f\n@@\n a \t\n-b\r\r\n*** End Patch",
                  {update("f", std::nullopt, {hunk({{Kind::Context, "a \t"}, {Kind::Removed, "b"}})})}, ""},
        ParseCase{"EmptyMoveTarget", "*** Begin Patch\n*** Update File: f\n*** Move to:  \n@@\n-x\n*** End Patch",
                  {update("f", "", {hunk({{Kind::Removed, "x"}})})}, ""},
        ParseCase{"EmptyPath", "*** Begin Patch\n*** Delete File: \n*** End Patch", {del("")}, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::tools::apply_patch
