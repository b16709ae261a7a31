// A restore the caller never settled, as a process killed before it recorded
// the restore leaves it: the next opening of that owner finds it, waits for a
// git still changing the tree, and rolls the tree back to its undo snapshot.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "checkpoint/test_store.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A turn's snapshot, then the turn: one file changed, one deleted, one made.
class UnfinishedRestoreTest : public StoreTest {
 protected:
  std::string turn(Checkpoints& handle) {
    write_file(work / "changed.txt", "old");
    write_file(work / "deleted.txt", "kept before");
    auto taken = handle.take("before turn 1");
    EXPECT_TRUE(taken && *taken);
    write_file(work / "changed.txt", "new");
    fs::remove(work / "deleted.txt");
    write_file(work / "made.txt", "made");
    return taken && *taken ? **taken : std::string();
  }
  void expect_as_after_the_turn() {
    EXPECT_EQ(read_file(work / "changed.txt"), "new");
    EXPECT_FALSE(fs::exists(work / "deleted.txt"));
    EXPECT_EQ(read_file(work / "made.txt"), "made");
  }
  void expect_restored() {
    EXPECT_EQ(read_file(work / "changed.txt"), "old");
    EXPECT_EQ(read_file(work / "deleted.txt"), "kept before");
    EXPECT_FALSE(fs::exists(work / "made.txt"));
  }
};

TEST_F(UnfinishedRestoreTest, IsRolledBackByTheNextOpeningUnlessSettled) {
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "never settled");
    const std::string owner = settled ? "settled" : "killed";
    fs::remove_all(work);
    fs::create_directories(work);
    std::string snapshot;
    std::optional<std::string> undo;
    {
      auto handle = open_ok(owner);
      snapshot = turn(handle);
      auto restored = handle.restore(Snapshot{snapshot});
      ASSERT_TRUE(restored) << restored.error().message();
      undo = restored->undo;
      ASSERT_TRUE(undo);
      expect_restored();
      // The process's own restore, before it settles, is not one left behind.
      auto own = handle.unfinished_restore();
      ASSERT_TRUE(own);
      EXPECT_EQ(*own, std::nullopt);
      if (settled) handle.settle_restore();
    }

    auto reopened = open_ok(owner);
    auto found = reopened.unfinished_restore();
    ASSERT_TRUE(found) << found.error().message();
    if (settled) {
      EXPECT_EQ(*found, std::nullopt);
      expect_restored();
      continue;
    }
    ASSERT_TRUE(*found);
    EXPECT_EQ(**found, (UnfinishedRestore{snapshot, *undo}));
    auto rolled = reopened.roll_back(**found);
    ASSERT_TRUE(rolled) << rolled.error().message();
    expect_as_after_the_turn();
    auto again = open_ok(owner).unfinished_restore();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt) << "rolled back once only";
  }
}

// A git started by a restore keeps the lock on the note after its vesk was
// killed; opening the owner waits for that git to end before any git of its own.
TEST_F(UnfinishedRestoreTest, OpeningWaitsForAGitTheKilledRestoreLeftRunning) {
  std::string snapshot;
  {
    auto handle = open_ok("s1");
    snapshot = turn(handle);
    ASSERT_TRUE(handle.restore(Snapshot{snapshot}));
  }
  const fs::path note = store / "restoring" / "s1";
  ASSERT_TRUE(fs::exists(note));
  const int held = ::open(note.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::thread git([held] {
    std::this_thread::sleep_for(500ms);
    ::close(held);
  });
  const auto start = std::chrono::steady_clock::now();
  auto reopened = open(std::string("s1"));
  const auto waited = std::chrono::steady_clock::now() - start;
  git.join();
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_GE(waited, 400ms);
}

TEST_F(UnfinishedRestoreTest, ARefusedRestoreLeavesNothingUnfinished) {
  auto handle = open_ok("s1");
  const std::string snapshot = turn(handle);
  const std::string blob = trimmed(git({"--git-dir", store.string(), "rev-parse", snapshot + ":changed.txt"}));
  const fs::path object = store / "objects" / blob.substr(0, 2) / blob.substr(2);
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  fs::resize_file(object, 0);
  ASSERT_FALSE(handle.restore(Snapshot{snapshot}));
  auto found = open_ok("s1").unfinished_restore();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
  expect_as_after_the_turn();
}

}  // namespace
}  // namespace vesk::checkpoint
