/*
 * Drives the write_file tool through a ToolHarness that wraps a type-erased WriteFile, and checks
 * its JSON value, its rendered text line, the file left on disk and the exact error strings. The
 * cases cover creating a file with its parents, replacing one with a diff, previous text that is
 * not UTF-8, and keeping paths inside the workspace root, including through symbolic links. They
 * also cover non-regular files, the single file outside the workspace that an allowance opens, the
 * approval level a path earns, and arguments given by position or malformed.
 */
#include "tools/write_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tools/file_tool_harness.hpp"

namespace vesk::tools::write_file {
namespace {

using nlohmann::ordered_json;
using testing::TestDir;
using testing::ToolHarness;

ToolHarness harness() { return ToolHarness(tool::into_dyn(WriteFile{})); }

TEST(WriteFile, CreatesAFileAndItsDirectories) {
  auto h = harness();
  auto out = h.call({{"path", "src/new/a.txt"}, {"content", "hello\n"}});
  ASSERT_TRUE(out) << out.error();
  // "hello\n" is 6 bytes; diff is null because no previous text existed to compare against.
  EXPECT_EQ(out->value->dump(), R"({"path":"src/new/a.txt","bytes":6,"created":true,"diff":null})");
  EXPECT_EQ(std::get<protocol::ContentBlock::Text>(out->content[0].value).text, "created src/new/a.txt (6 bytes)");
  EXPECT_EQ(h.dir.read("src/new/a.txt"), "hello\n");
}

TEST(WriteFile, ReplacingReportsTheDiff) {
  auto h = harness();
  h.dir.write("a.txt", "one\ntwo\n");
  // One line of two changes ("two" to "TWO"), so the diff counts one line added and one removed;
  // the new content is 8 bytes.
  EXPECT_EQ(h.rendered({{"path", "a.txt"}, {"content", "one\nTWO\n"}}), "updated a.txt (8 bytes, +1 -1)");
  auto v = h.value({{"path", "a.txt"}, {"content", "one\nTWO\n"}});
  EXPECT_EQ(v["created"], false);
  // Writing the same text again still yields a diff object, an empty one, because the previous
  // text was readable; the rendered line below then drops the counts.
  EXPECT_EQ(v["diff"].dump(), R"({"added":0,"removed":0,"hunk":""})");
  EXPECT_EQ(h.rendered({{"path", "a.txt"}, {"content", "one\nTWO\n"}}), "updated a.txt (8 bytes)");
  EXPECT_EQ(h.dir.read("a.txt"), "one\nTWO\n");
}

TEST(WriteFile, EmptyContentAndNonUtf8Previous) {
  auto h = harness();
  // These two bytes are not valid UTF-8, so the replaced text gives no diff even though created is
  // false.
  h.dir.write("bin", "\xff\xfe");
  auto v = h.value({{"path", "bin"}, {"content", ""}});
  EXPECT_EQ(v.dump(), R"({"path":"bin","bytes":0,"created":false,"diff":null})");
  EXPECT_EQ(h.dir.read("bin"), "");
}

TEST(WriteFile, AbsolutePathsInsideAreAcceptedOutsideDenied) {
  auto h = harness();
  // An absolute path inside the root is accepted and reported in display form, relative to the
  // root.
  EXPECT_EQ(h.value({{"path", h.dir.at("abs.txt")}, {"content", "x"}})["path"], "abs.txt");
  EXPECT_EQ(h.error({{"path", "../outside.txt"}, {"content", "x"}}),
            fmt::format("denied: ../outside.txt resolves outside the workspace root {}", h.dir.str()));
  // The denial comes before any write: nothing appears in the root's parent directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(h.dir.str()).parent_path() / "outside.txt"));
}

TEST(WriteFile, DirectoriesAndBadParentsFail) {
  auto h = harness();
  h.dir.mkdir("sub");
  h.dir.write("file", "x");
  EXPECT_EQ(h.error({{"path", "sub"}, {"content", "x"}}), "write_failed: sub: Is a directory");
  // An empty path resolves to the workspace root itself, shown as ".".
  EXPECT_EQ(h.error({{"path", ""}, {"content", "x"}}), "write_failed: .: Is a directory");
  // A regular file in the parent position fails with the system's error and is not replaced by a
  // directory.
  EXPECT_EQ(h.error({{"path", "file/inner.txt"}, {"content", "x"}}), "write_failed: file/inner.txt: Not a directory");
}

TEST(WriteFile, NeverWritesOutThroughASymbolicLink) {
  auto h = harness();
  TestDir outside;
  outside.write("target.txt", "keep");
  // Four escapes are set up: a link to an outside directory, a link to an outside file, a dangling
  // link to a file not yet created, and a relative link that climbs out of the root.
  h.dir.symlink(outside.str(), "out");
  h.dir.symlink(outside.at("target.txt"), "file_link");
  h.dir.symlink(outside.at("created.txt"), "dangling");
  h.dir.symlink("../" + std::filesystem::path(outside.str()).filename().string() + "/target.txt", "rel_link");
  for (const char* path : {"out/target.txt", "out/new/deep.txt", "file_link", "dangling", "rel_link"}) {
    const std::string text = h.error({{"path", path}, {"content", "pwned"}});
    EXPECT_EQ(text, fmt::format("denied: {} resolves outside the workspace root {}", path, h.dir.str())) << path;
    // A path that resolves outside is neither auto-allowed nor sent to a person; it falls back to
    // the policy.
    EXPECT_EQ(h.approval({{"path", path}, {"content", "x"}}), tool::ApprovalRequirement::ByPolicy) << path;
  }
  EXPECT_EQ(outside.read("target.txt"), "keep");
  EXPECT_FALSE(outside.exists("created.txt"));
  // Nothing escaped: the target keeps its text, the dangling target was not created, and no "new"
  // directory was made for "out/new/deep.txt".
  EXPECT_FALSE(outside.exists("new"));
}

TEST(WriteFile, WritesThroughLinksThatStayInside) {
  auto h = harness();
  h.dir.write("real.txt", "a\n");
  h.dir.symlink("real.txt", "link.txt");
  // The display keeps the link's name while the bytes land in real.txt.
  EXPECT_EQ(h.rendered({{"path", "link.txt"}, {"content", "b\n"}}), "updated link.txt (2 bytes, +1 -1)");
  EXPECT_EQ(h.dir.read("real.txt"), "b\n");
}

TEST(WriteFile, RefusesPipesInsteadOfBlocking) {
  auto h = harness();
  // Opening a FIFO for writing would wait for a reader; the test expects an error instead of a
  // hang.
  ASSERT_EQ(::mkfifo(h.dir.at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(h.error({{"path", "pipe"}, {"content", "x"}}), "write_failed: pipe: not a regular file");
}

TEST(WriteFile, OutsideTheWorkspaceOnlyTheAllowedFileIsWritableAndOnlyWhileAllowed) {
  auto allowance = std::make_shared<WriteAllowance>();
  ToolHarness h(tool::into_dyn(WriteFile(allowance)));
  TestDir home;
  const std::string plans = home.at("plans");
  const std::string plan = plans + "/s1/plan.md";
  const auto denied = [&](const std::string& path) {
    return fmt::format("denied: {} resolves outside the workspace root {}", path, h.dir.str());
  };

  // No source yet, then a source that allows nothing (plan mode off).
  EXPECT_EQ(h.error({{"path", plan}, {"content", "x"}}), denied(plan));
  bool active = false;
  // The callable is consulted at call time, so flipping `active` opens or closes the plan file
  // without setting the source again.
  allowance->set([&]() -> std::optional<AllowedFile> {
    if (!active) return std::nullopt;
    return AllowedFile{plans, plan};
  });
  EXPECT_EQ(h.error({{"path", plan}, {"content", "x"}}), denied(plan));
  // A denied write creates no parent directories outside the root.
  EXPECT_FALSE(home.exists("plans"));

  active = true;
  // With the umask cleared, the 0600 and 0700 modes checked below come from the tool itself, not
  // from the process's mask.
  const mode_t old_umask = ::umask(0);
  // The doubled slash and the "." are normalised before the path is matched against the allowed
  // file, and the display shows the normal form.
  EXPECT_EQ(h.rendered({{"path", plans + "//s1/./plan.md"}, {"content", "1. a\n"}}),
            fmt::format("created {} (5 bytes)", plan));
  ::umask(old_umask);
  EXPECT_EQ(h.rendered({{"path", plan}, {"content", "1. b\n"}}), fmt::format("updated {} (5 bytes, +1 -1)", plan));
  EXPECT_EQ(home.read("plans/s1/plan.md"), "1. b\n");
  struct stat st {};
  ASSERT_EQ(::stat(plan.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((plans + "/s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Nothing beside it, and no link below the plans directory, is reached.
  for (const std::string& other : {plans + "/s1/other.md", plans + "/s2/plan.md", home.at("escape.md")}) {
    // The allowance covers exactly one file: a sibling, another session's directory and a file
    // elsewhere in home are all denied.
    EXPECT_EQ(h.error({{"path", other}, {"content", "x"}}), denied(other));
  }
  TestDir elsewhere;
  std::filesystem::remove_all(plans + "/s1");
  // With s1 replaced by a link to another directory, the write fails with the system's
  // symbolic-link error rather than following it, and nothing reaches the link's target.
  std::filesystem::create_directory_symlink(elsewhere.str(), plans + "/s1");
  EXPECT_EQ(h.error({{"path", plan}, {"content", "pwned"}}),
            fmt::format("write_failed: {}: Too many levels of symbolic links", plan));
  EXPECT_FALSE(elsewhere.exists("plan.md"));
}

TEST(WriteFile, ApprovalFollowsThePath) {
  auto h = harness();
  h.dir.mkdir(".git");
  // Protected directories need a person even when the directory exists; arguments that fail to
  // parse (a number path, no content) fall back to policy.
  EXPECT_EQ(h.approval({{"path", ".git/config"}, {"content", "x"}}), tool::ApprovalRequirement::NeedsPerson);
  EXPECT_EQ(h.approval({{"path", "src/main.c"}, {"content", "x"}}), tool::ApprovalRequirement::AutoAllowed);
  EXPECT_EQ(h.approval({{"path", 1}}), tool::ApprovalRequirement::ByPolicy);
}

TEST(WriteFile, ArgumentsByPositionAndTheirErrors) {
  auto h = harness();
  // A two-element array fills path and content in field order.
  EXPECT_EQ(h.value(ordered_json::array({"p.txt", "x"}))["bytes"], 1);
  EXPECT_EQ(h.error(ordered_json::array({"p.txt"})),
            "invalid arguments for `write_file`: invalid length 1, expected struct WriteFileArgs with 2 elements");
  EXPECT_EQ(h.error({{"path", "p.txt"}}), "invalid arguments for `write_file`: missing field `content`");
  EXPECT_EQ(h.error({{"path", "p.txt"}, {"content", 5}}),
            "invalid arguments for `write_file`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace vesk::tools::write_file
