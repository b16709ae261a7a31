/*
 * Exercises opening a checkpoint store through the StoreTest fixture. It covers how a new store
 * writes its exclude file and applies the size guard, and how an existing store is reopened
 * untouched. It also covers how a missing git and failed commands are reported, and how a
 * reopening session seeds its index from another owner's. Each test lays out files under the
 * fixture's work tree, opens the store, and inspects it with git or by reading its files. The
 * seeding tests rely on the pruning that runs on reopening finishing before, or being waited for
 * around, the files they write.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <thread>

#include "checkpoint/test_store.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

TEST_F(StoreTest, CreationExcludesOnlyOwnDirectoriesInsideTheWorkTree) {
  const fs::path vesk_home = work / ".vesk";
  const fs::path inner_store = vesk_home / "sessions" / "p" / "checkpoints.git";
  write_file(work / "a.txt", "a");
  write_file(vesk_home / "log" / "vesk.log", "log");
  write_file(work / "odd*[dir]?" / "kept out", "x");
  write_file(work / "odd-r1" / "not kept out", "x");  // would match the unescaped pattern
  // The excluded list mixes directories inside the work tree with one outside it and with the work
  // tree itself; only the ones strictly inside should give exclude lines.
  auto opened = Checkpoints::open(abs(inner_store),
                                  {abs(vesk_home), abs(vesk_home / "sessions"), abs(root / "elsewhere"), abs(work),
                                   abs(work / "odd*[dir]?")},
                                  "s1", abs(work), {});
  ASSERT_TRUE(opened) << opened.error().message();
  // The store's own path comes first, then the listed inside directories in order, each anchored
  // with a leading and trailing slash. In the odd name, *, [ and ? are backslash-escaped while ]
  // is left as it is.
  EXPECT_EQ(read_file(inner_store / "info" / "exclude"),
            "/.vesk/sessions/p/checkpoints.git/\n/.vesk/\n/.vesk/sessions/\n/odd\\*\\[dir]\\?/\n");
  // The store is a separate git directory serving a non-bare work tree.
  EXPECT_EQ(trimmed(git({"--git-dir", inner_store.string(), "config", "--get", "core.bare"})), "false");

  auto commit = opened->take("before turn 1");
  ASSERT_TRUE(commit && *commit);
  // Only a.txt and odd-r1 are snapshotted: the exclusions kept out both .vesk and the escaped odd
  // directory.
  EXPECT_EQ(git({"--git-dir", inner_store.string(), "ls-tree", "-r", "--name-only", **commit}),
            "a.txt\nodd-r1/not kept out\n");
}

TEST_F(StoreTest, CreationWithNothingInsideKeepsGitsOwnExcludeFile) {
  write_file(work / "a.txt", "a");
  auto opened = open("s1");
  ASSERT_TRUE(opened) << opened.error().message();
  // No anchored line was appended, so nothing of git's own exclude file was replaced.
  EXPECT_EQ(read_file(store / "info" / "exclude").find("\n/"), std::string::npos);
  EXPECT_EQ(opened->owner(), "s1");
  // Each owner gets its own index file, index.<owner>, inside the store.
  EXPECT_EQ(opened->index(), (store / "index.s1").string());
}

TEST_F(StoreTest, SizeGuardCountsListedFilesAgainstTheLimit) {
  struct Case {
    const char* name;
    std::uint32_t max_mb;
    std::size_t file_bytes;
    bool ignored;
    std::optional<CheckpointError> error;
  };
  // A zero limit refuses even a single byte, while a file of exactly 1 << 20 bytes is still within
  // a 1 MB limit.
  const Case cases[] = {
      {"zero limit refuses any non-empty file", 0, 1, false,
       CheckpointError{CheckpointError::TooLarge{0, 0}}},
      {"exactly the limit passes", 1, 1 << 20, false, std::nullopt},
      {"one byte over is refused", 1, (1 << 20) + 1, false,
       CheckpointError{CheckpointError::TooLarge{1, 1}}},
      {"ignored files do not count", 1, 3 << 20, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing work and home before each case means no tree or store from an earlier case is left
    // behind.
    fs::remove_all(work);
    fs::remove_all(home);
    write_file(work / "big.bin", std::string(c.file_bytes, 'x'));
    // With *.bin ignored, the 3 MB file is not listed and so is not counted.
    if (c.ignored) write_file(work / ".gitignore", "*.bin\n");
    auto opened = open("s1", {.max_tree_mb = c.max_mb});
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
      // A refused creation leaves no store directory behind.
      EXPECT_FALSE(fs::exists(store));
    } else {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(fs::exists(store / "HEAD"));
    }
  }
}

TEST_F(StoreTest, SymbolicLinkCountsWithItsOwnLength) {
  write_file(root / "outside.bin", std::string(3 << 20, 'x'));
  fs::create_symlink(root / "outside.bin", work / "link.bin");
  // The link leads to a 3 MB file, but only the link's own length counts against the 1 MB limit.
  auto opened = open("s1", {.max_tree_mb = 1});
  EXPECT_TRUE(opened) << opened.error().message();
}

TEST_F(StoreTest, ExistingStoreIsReopenedWithoutExcludeRewriteOrSizeCheck) {
  write_file(work / "a.txt", "a");
  ASSERT_TRUE(open("s1"));
  write_file(store / "info" / "exclude", "# mine\n");
  write_file(work / "big.bin", std::string(2 << 20, 'x'));
  // Reopening as another owner with a tree now over its limit still succeeds, and the hand-edited
  // exclude file survives.
  auto reopened = open("s2", {.max_tree_mb = 1});
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(read_file(store / "info" / "exclude"), "# mine\n");
}

TEST_F(StoreTest, MissingGitIsNoGit) {
  // PATH is pointed at an empty directory so no git can be found, and it is restored before any
  // assertion so a failing check cannot leave it changed.
  const std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
  fs::create_directories(root / "empty-bin");
  ::setenv("PATH", (root / "empty-bin").c_str(), 1);
  auto opened = open("s1");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CheckpointErrorKind::NoGit);
}

TEST_F(StoreTest, RunnerReportsOutputAndFailuresAsGitGaveThem) {
  auto store_handle = open_ok("s1");
  auto out = store_handle.run({"rev-parse", "--is-bare-repository"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "false\n");  // untrimmed

  // An empty argument list fails as a Command error that names plain git.
  auto no_args = store_handle.run({});
  ASSERT_FALSE(no_args);
  ASSERT_EQ(no_args.error().kind(), CheckpointErrorKind::Command);
  EXPECT_EQ(std::get<CheckpointError::Command>(no_args.error().value).command, "git");

  // Asking for an object the store does not hold makes git fail; the error names the subcommand
  // and keeps git's message without its trailing newline.
  auto failed = store_handle.run({"cat-file", "-t", "0123456789abcdef0123456789abcdef01234567"});
  ASSERT_FALSE(failed);
  const auto& command = std::get<CheckpointError::Command>(failed.error().value);
  EXPECT_EQ(command.command, "cat-file");
  EXPECT_FALSE(command.message.empty());
  EXPECT_NE(command.message.back(), '\n');

  // With the work tree gone, staging fails as an Io error on the work tree's path.
  fs::remove_all(work);
  auto gone = store_handle.stage();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CheckpointErrorKind::Io);
  EXPECT_EQ(std::get<CheckpointError::Io>(gone.error().value).path, work.string());
}

TEST_F(StoreTest, ReopeningSeedsTheIndexFromTheNewestOtherIndex) {
  write_file(work / "a.txt", "a");
  {
    auto first = open_ok("s1");
    auto commit = first.take("before turn 1");
    ASSERT_TRUE(commit && *commit);
    // Recent snapshots keep these owners, and so their index files, through
    // the pruning that comes before seeding.
    for (const char* owner : {"older", "newer", "busy"}) {
      git({"--git-dir", store.string(), "update-ref",
           fmt::format("refs/vesk/snapshots/{}/{}", owner, **commit), **commit});
    }
  }
  // The mtimes rank index.older oldest, then index.s1, then index.newer, with the lock file
  // newest; the seed must be index.newer, the newest that is not a lock.
  write_file(store / "index.older", "older");
  set_mtime(store / "index.older", 1'000'000'000);
  write_file(store / "index.newer", "newer");
  // A lock file is git's own and may be half written: never a seed.
  write_file(store / "index.busy.lock", "half");
  set_mtime(store / "index.s1", 1'000'000'100);
  set_mtime(store / "index.newer", 2'000'000'000);
  set_mtime(store / "index.busy.lock", 2'100'000'000);

  auto second = open_ok("s2");
  EXPECT_EQ(read_file(store / "index.s2"), "newer");
  // Seeding leaves no lock of its own behind and does not touch git's lock file.
  EXPECT_FALSE(fs::exists(store / "index.s2.lock"));
  EXPECT_TRUE(fs::exists(store / "index.busy.lock"));

  // An owner with no snapshot and no handle is one the pass may drop.
  second.wait_for_pruning();
  // s3 has no snapshot and no handle, so the hand-written index is written only after the pass has
  // finished; opening s3 then keeps that index instead of seeding it.
  write_file(store / "index.s3", "mine");
  auto third = open_ok("s3");
  EXPECT_EQ(read_file(store / "index.s3"), "mine");
}


// The next session starts from this one's index: what this one saw as
// unchanged it takes on trust, so it must not trust more than git would have.
TEST_F(StoreTest, ASeededIndexStillSeesAFileChangedInTheSecondItWasWritten) {
  // A change of the same size in the very second the index was written
  // matches the entry's whole-second stat data; git rechecks such entries
  // only while the index file keeps the time it was written at.
  std::optional<Snapshot> before;
  // Up to 20 tries, each as a fresh owner, to get the index write and the file change into the
  // same whole second as the start.
  for (int attempt = 0; attempt < 20 && !before; ++attempt) {
    const auto start = std::chrono::system_clock::now();
    write_file(work / "a.txt", "one");
    auto first = open_ok(fmt::format("s{}", attempt));
    auto commit = first.take("before turn 1");
    ASSERT_TRUE(commit && *commit);
    write_file(work / "a.txt", "two");
    struct stat index {}, file {};
    ASSERT_EQ(::stat(first.index().c_str(), &index), 0);
    ASSERT_EQ(::stat((work / "a.txt").c_str(), &file), 0);
    // The start time truncated to whole seconds, to compare with the stat seconds fields.
    const auto started = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
    // All in one second, or the stat data would tell the change anyway.
    if (index.st_mtim.tv_sec == started && file.st_ctim.tv_sec == started && file.st_mtim.tv_sec == started) {
      before = Snapshot{**commit};
    }
  }
  ASSERT_TRUE(before) << "never managed a snapshot and a change within one second";
  // The next session opens in a later second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto next = open_ok("next");
  auto changed = next.changed_since(*before);
  ASSERT_TRUE(changed) << changed.error().message();
  // The seeded index must still report the change, even though the size and whole-second times
  // match.
  EXPECT_EQ(*changed, std::vector<std::string>{"a.txt"});
}

TEST_F(StoreTest, ASeededIndexSeesFilesChangedWhileNoSessionRan) {
  write_file(work / "kept.txt", "kept");
  write_file(work / "edited.txt", "before");
  write_file(work / "removed.txt", "gone soon");
  std::optional<Snapshot> before;
  {
    auto first = open_ok("s1");
    auto commit = first.take("before turn 1");
    ASSERT_TRUE(commit && *commit);
    before = Snapshot{**commit};
  }
  // Same size, and a time that is not the one the index holds.
  write_file(work / "edited.txt", "after!");
  // The edited file keeps its byte count but gets an mtime of 1'000'000'000 seconds, which differs
  // from the one recorded in the index.
  set_mtime(work / "edited.txt", 1'000'000'000);
  fs::remove(work / "removed.txt");
  write_file(work / "added.txt", "new");

  auto next = open_ok("s2");
  auto changed = next.changed_since(*before);
  ASSERT_TRUE(changed) << changed.error().message();
  // Added, edited and removed files are all reported, in path order.
  EXPECT_EQ(*changed, (std::vector<std::string>{"added.txt", "edited.txt", "removed.txt"}));
}

}  // namespace
}  // namespace vesk::checkpoint
