/*
 * Drives the Edit tool through a ToolHarness over a temporary directory. Each test checks some of
 * the rendered text, the JSON value, the file contents left behind and the error text. The failure
 * table lists calls in the order run checks them, so each case proves which fault is reported
 * first. Other tests cover the array argument form, refusal of links that lead out, approval by
 * path and kept permission bits.
 */
#include "tools/edit.hpp"

#include <gtest/gtest.h>

#include "tools/file_tool_harness.hpp"

namespace vesk::tools::edit {
namespace {

using nlohmann::ordered_json;
using testing::TestDir;
using testing::ToolHarness;

ToolHarness harness() { return ToolHarness(tool::into_dyn(Edit{})); }

ordered_json edit_args(std::string path, std::string old_s, std::string new_s, bool all = false) {
  return {{"path", path}, {"old_string", old_s}, {"new_string", new_s}, {"replace_all", all}};
}

TEST(Edit, ReplacesTheOneOccurrence) {
  auto h = harness();
  h.dir.write("f.txt", "alpha\nbeta\ngamma\n");
  auto out = h.call(edit_args("f.txt", "beta", "delta"));
  ASSERT_TRUE(out) << out.error();
  // One line is replaced, so the diff counts one line added and one removed.
  EXPECT_EQ(std::get<protocol::ContentBlock::Text>(out->content[0].value).text, "edited f.txt (+1 -1, 1 replacement)");
  EXPECT_EQ((*out->value)["replacements"], 1);
  EXPECT_EQ((*out->value)["diff"]["added"], 1);
  EXPECT_EQ(h.dir.read("f.txt"), "alpha\ndelta\ngamma\n");
}

TEST(Edit, ReplaceAllAndAmbiguity) {
  auto h = harness();
  h.dir.write("f.txt", "x\nx\nx\n");
  // The ambiguous call leaves the file untouched. The same edit with replace_all then changes all
  // three lines.
  EXPECT_EQ(h.error(edit_args("f.txt", "x", "y")),
            "ambiguous_match: f.txt: old_string matches 3 times; pass replace_all or narrow the match");
  EXPECT_EQ(h.dir.read("f.txt"), "x\nx\nx\n");
  EXPECT_EQ(h.rendered(edit_args("f.txt", "x", "y", true)), "edited f.txt (+3 -3, 3 replacements)");
  EXPECT_EQ(h.dir.read("f.txt"), "y\ny\ny\n");

  h.dir.write("once.txt", "one\n");
  // replace_all with a single occurrence is allowed and reported in the singular.
  EXPECT_EQ(h.rendered(edit_args("once.txt", "one", "two", true)), "edited once.txt (+1 -1, 1 replacement)");
}

TEST(Edit, OccurrencesDoNotOverlap) {
  auto h = harness();
  h.dir.write("a.txt", "aaa");
  // Matching "aa" in "aaa" stops at position 0 and resumes at 2, so there is one replacement and
  // "ba" remains.
  EXPECT_EQ(h.value(edit_args("a.txt", "aa", "b"))["replacements"], 1);
  EXPECT_EQ(h.dir.read("a.txt"), "ba");
}

TEST(Edit, KeepsLineEndingsExactly) {
  auto h = harness();
  h.dir.write("crlf.txt", "one\r\ntwo\r\n");
  // Line endings are matched byte for byte, so "\n" does not match "\r\n". A replacement keeps the
  // surrounding "\r\n", and a file without a final newline stays without one.
  EXPECT_EQ(h.error(edit_args("crlf.txt", "one\ntwo", "x")), "no_match: crlf.txt: old_string not found");
  h.value(edit_args("crlf.txt", "two", "TWO"));
  EXPECT_EQ(h.dir.read("crlf.txt"), "one\r\nTWO\r\n");
  h.dir.write("nofinal.txt", "a\nb");
  h.value(edit_args("nofinal.txt", "b", "c"));
  EXPECT_EQ(h.dir.read("nofinal.txt"), "a\nc");
}

TEST(Edit, FailuresInOrder) {
  auto h = harness();
  h.dir.mkdir("dir");
  h.dir.write("bad.txt", "caf\xe9");
  h.dir.write("f.txt", "text");
  struct Case {
    ordered_json args;
    std::string text;
  };
  // The identical check comes first, even for a missing file or an empty string. Then come
  // emptiness, existence, the directory check, UTF-8, matching, confinement and finally argument
  // parsing. f.txt must come through every case unchanged.
  const Case cases[] = {
      {edit_args("missing.txt", "same", "same"), "no_op_edit: old_string and new_string are identical"},
      {edit_args("missing.txt", "", ""), "no_op_edit: old_string and new_string are identical"},
      {edit_args("f.txt", "", "x"), "bad_edit: old_string must not be empty"},
      {edit_args("missing.txt", "a", "b"), "file_not_found: missing.txt: no such file"},
      {edit_args("dir", "a", "b"), "read_failed: dir: Is a directory"},
      {edit_args("bad.txt", "caf", "b"), "read_failed: bad.txt: the file is not valid UTF-8"},
      {edit_args("f.txt", "nope", "b"), "no_match: f.txt: old_string not found"},
      {edit_args("../f.txt", "a", "b"),
       fmt::format("denied: ../f.txt resolves outside the workspace root {}", h.dir.str())},
      {{{"path", "f.txt"}, {"old_string", "a"}}, "invalid arguments for `edit`: missing field `new_string`"},
      {ordered_json::array({"f.txt", "a"}),
       "invalid arguments for `edit`: invalid length 2, expected struct EditArgs with 4 elements"},
      {{{"path", "f.txt"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", "yes"}},
       "invalid arguments for `edit`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.error(c.args), c.text) << c.args.dump();
  EXPECT_EQ(h.dir.read("f.txt"), "text");
}

TEST(Edit, ArrayFormReads) {
  auto h = harness();
  h.dir.write("f.txt", "a a");
  // The array form is positional: path, old_string, new_string, replace_all. The three-element
  // form leaves replace_all false. The first call turns "a a" into "b b", and the second matches
  // that whole text once.
  EXPECT_EQ(h.value(ordered_json::array({"f.txt", "a", "b", true}))["replacements"], 2);
  EXPECT_EQ(h.value(ordered_json::array({"f.txt", "b b", "c"}))["replacements"], 1);
}

TEST(Edit, NeverWritesOutThroughASymbolicLink) {
  auto h = harness();
  TestDir outside;
  outside.write("target.txt", "secret value");
  h.dir.symlink(outside.at("target.txt"), "link.txt");
  h.dir.symlink(outside.str(), "out");
  // Both a final link to an outside file and a directory link on the way are denied as outside the
  // workspace, and the outside file keeps its text.
  for (const char* path : {"link.txt", "out/target.txt"}) {
    EXPECT_EQ(h.error(edit_args(path, "secret", "public")),
              fmt::format("denied: {} resolves outside the workspace root {}", path, h.dir.str()));
  }
  EXPECT_EQ(outside.read("target.txt"), "secret value");
}

TEST(Edit, ApprovalIsTheWriteApprovalOfItsPath) {
  auto h = harness();
  // .vesk needs a person, a plain workspace path is auto-allowed, a path outside falls to policy,
  // and arguments that do not parse also fall to policy.
  EXPECT_EQ(h.approval(edit_args(".vesk/config.toml", "a", "b")), tool::ApprovalRequirement::NeedsPerson);
  EXPECT_EQ(h.approval(edit_args("src/a.c", "a", "b")), tool::ApprovalRequirement::AutoAllowed);
  EXPECT_EQ(h.approval(edit_args("../a.c", "a", "b")), tool::ApprovalRequirement::ByPolicy);
  EXPECT_EQ(h.approval({{"path", "a"}}), tool::ApprovalRequirement::ByPolicy);
}

TEST(Edit, KeepsPermissions) {
  auto h = harness();
  h.dir.write("x.sh", "echo a\n");
  ASSERT_EQ(::chmod(h.dir.at("x.sh").c_str(), 0750), 0);
  // After the rewrite the mode bits are still exactly 0750.
  h.value(edit_args("x.sh", "a", "b"));
  struct stat st {};
  ASSERT_EQ(::stat(h.dir.at("x.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
}  // namespace vesk::tools::edit
