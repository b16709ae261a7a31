#include "checkpoint/loose_object.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "checkpoint/test_store.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

// What vesk writes is what git itself would have written: the same names,
// objects git reads back, and a store git finds sound.
TEST_F(StoreTest, ASnapshotCommitIsTheOneGitWouldHaveWritten) {
  write_file(work / "a.txt", "a");
  auto handle = open_ok("s1");
  EXPECT_TRUE(detail::plain_format(store.string()));
  ASSERT_TRUE(handle.stage());
  const std::string tree = trimmed(*handle.run({"write-tree"}));
  struct Case {
    std::int64_t seconds;
    long offset;
    std::string zone;
    std::string message;
  };
  const Case cases[] = {
      {1'797'000'000, 0, "+0000", "before turn 1"},
      {1'797'000'000, 5 * 3600 + 30 * 60, "+0530", "before turn 2"},
      {1'000'000'000, -(3 * 3600 + 30 * 60), "-0330", "before restore\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    auto written = detail::write_loose_object(store.string(), "commit",
                                              detail::snapshot_commit(tree, c.message, c.seconds, c.offset));
    ASSERT_TRUE(written) << written.error().message();
    const std::string date = fmt::format("@{} {}", c.seconds, c.zone);
    const std::string by_git = trimmed(git({"--git-dir", store.string(), "commit-tree", tree, "-m", c.message},
                                           {{"GIT_AUTHOR_NAME", "vesk"},
                                            {"GIT_AUTHOR_EMAIL", "vesk@localhost"},
                                            {"GIT_COMMITTER_NAME", "vesk"},
                                            {"GIT_COMMITTER_EMAIL", "vesk@localhost"},
                                            {"GIT_AUTHOR_DATE", date},
                                            {"GIT_COMMITTER_DATE", date}}));
    EXPECT_EQ(*written, by_git);
  }
  // Larger than one stored block of the zlib stream.
  std::string big;
  for (int i = 0; big.size() < 150'000; ++i) big += fmt::format("line {}\n", i);
  write_file(root / "big.txt", big);
  auto blob = detail::write_loose_object(store.string(), "blob", big);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(*blob, trimmed(git({"hash-object", (root / "big.txt").string()})));
  EXPECT_EQ(git({"--git-dir", store.string(), "cat-file", "blob", *blob}), big);
  git({"--git-dir", store.string(), "fsck", "--strict", "--no-dangling"});
}

// A store git made in another format (here SHA-256 names) is left to git.
TEST_F(StoreTest, AStoreInAnotherFormatSnapshotsThroughGit) {
  write_file(work / "a.txt", "a");
  git({"init", "--quiet", "--bare", "--object-format=sha256", store.string()});
  git({"--git-dir", store.string(), "config", "core.bare", "false"});
  EXPECT_FALSE(detail::plain_format(store.string()));
  auto handle = open_ok("s1");
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  EXPECT_EQ((*taken)->size(), 64u);
  EXPECT_EQ(refs(), std::vector<std::string>{"refs/vesk/snapshots/s1/" + **taken});
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "cat-file", "-t", **taken})), "commit");
}

}  // namespace
}  // namespace vesk::checkpoint
