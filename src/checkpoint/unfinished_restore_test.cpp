// A restore the caller never settled, as a process killed before it recorded
// the restore leaves it: the next opening of that owner finds it, waits for a
// git still changing the tree, and rolls the tree back to its undo snapshot.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <expected>
#include <fstream>
#include <functional>
#include <thread>

#include "checkpoint/test_store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/git_stand_in.hpp"
#include "tests/support/open_watch.hpp"
#include "tests/support/process_state.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;
using ::testing::HasSubstr;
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
    EXPECT_EQ(rolled->left_alone, std::vector<std::string>{});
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

// Whether the thread `tid` of this process sleeps.
bool restore_thread_sleeps(pid_t tid) { return test_support::thread_state(tid) == 'S'; }

// Another thread of the process starts a child (a pruning's git) while the
// note is open here: until the child runs its program it holds a copy of the
// note's descriptor, and with it the lock just given up. The roll-back waits
// for that moment rather than taking it for another restore going on. The
// child holds the copy until the roll-back has found the note locked and
// sleeps in its wait, however slow the machine.
TEST_F(UnfinishedRestoreTest, ARollBackWaitsForAChildThatHoldsACopyOfTheNote) {
  std::string snapshot;
  {
    auto handle = open_ok("s1");
    snapshot = turn(handle);
    ASSERT_TRUE(handle.restore(Snapshot{snapshot}));
  }
  auto reopened = open_ok("s1");
  auto found = reopened.unfinished_restore();
  ASSERT_TRUE(found && *found);
  const fs::path note_path = store / "restoring" / "s1";
  test_support::OpenWatch opened(note_path);
  ASSERT_TRUE(opened.watching());
  // The note as unfinished_restore read it, locked, copied into a child that
  // has not reached its program yet: it waits on `gate` until let go.
  const int note = ::open(note_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(note, 0);
  ASSERT_EQ(::flock(note, LOCK_SH), 0);
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    char byte = 0;
    while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  ::close(note);
  (void)opened.opens();

  std::atomic<pid_t> rolling{0};
  std::atomic<bool> let_go{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> ended_before_let_go{false};
  std::expected<RolledBack, CheckpointError> rolled = std::unexpected(CheckpointError{CheckpointError::NoGit{}});
  std::thread roll([&] {
    rolling = ::gettid();
    rolled = reopened.roll_back(**found);
    ended_before_let_go = !let_go.load();
    ended = true;
  });
  // The roll-back opens the note first and then tries its lock; a sleep after
  // that open is its wait for the lock.
  std::size_t opens = 0;
  bool waiting = false;
  test_support::eventually(
      [&] {
        opens += opened.opens();
        waiting = opens > 0 && rolling.load() != 0 && restore_thread_sleeps(rolling.load());
        return waiting || ended.load();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(2));
  let_go = true;
  ::close(gate[1]);
  roll.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(waiting) << "the roll-back never waited for the note";
  EXPECT_FALSE(ended_before_let_go.load());
  ASSERT_TRUE(rolled) << rolled.error().message();
  expect_as_after_the_turn();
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

// A git in front of the real one that fails `read-tree -m -u` without
// touching the index, as git does when it cannot write a file: the first one
// it sees when `aimed` says "first", every one when it says "any". The files
// it got to first are changed, the rest are not. With `partly`, it first does
// what a restore of the turn's snapshot does to two of the three files.
std::string failing_read_tree(const fs::path& work, const fs::path& aimed, bool partly) {
  std::string snippet =
      "case \" $* \" in *\" read-tree -m -u \"*)\n"
      "  if grep -qx any '" +
      aimed.string() + "' || { grep -qx first '" + aimed.string() + "' && mkdir '" + aimed.string() +
      ".seen' 2>/dev/null; }; then\n";
  if (partly) {
    snippet += "    rm -f '" + (work / "made.txt").string() + "'\n"
               "    printf 'kept before' > '" + (work / "deleted.txt").string() + "'\n";
  }
  snippet += "    echo 'error: unable to write file changed.txt' >&2; exit 128\n  fi;;\nesac";
  return snippet;
}

// A restore whose git fails part way is rolled back then and there: every
// file is as the turn left it, the note is gone, and the error says so. When
// the roll-back fails too, the note stays and the handle says the files are
// in neither state; putting them back later finishes the job.
TEST_F(UnfinishedRestoreTest, ARestoreThatFailsPartWayIsPutBackAtOnce) {
  for (const bool back_fails : {false, true}) {
    SCOPED_TRACE(back_fails ? "and the roll-back fails" : "the roll-back works");
    const std::string owner = back_fails ? "twice" : "once";
    fs::remove_all(work);
    fs::create_directories(work);
    auto handle = open_ok(owner);
    const std::string snapshot = turn(handle);
    const fs::path aimed = root / (owner + ".aimed");
    std::ofstream(aimed) << "first\n";
    std::expected<Restored, CheckpointError> restored;
    {
      const test_support::GitStandIn stand_in(root / ("bin-" + owner), failing_read_tree(work, aimed, true));
      // Putting the files back fails as well: every read-tree is aimed at.
      if (back_fails) std::ofstream(aimed, std::ios::app) << "any\n";
      restored = handle.restore(Snapshot{snapshot});
    }
    ASSERT_FALSE(restored);
    const std::string message = restored.error().message();
    EXPECT_THAT(message, HasSubstr("unable to write file changed.txt"));
    if (!back_fails) {
      EXPECT_THAT(message, HasSubstr("every file is back as it was"));
      expect_as_after_the_turn();
      EXPECT_FALSE(handle.restore_unsettled());
      EXPECT_FALSE(fs::exists(store / "restoring" / owner));
      continue;
    }
    EXPECT_THAT(message, HasSubstr("in neither state"));
    EXPECT_TRUE(handle.restore_unsettled());
    auto found = handle.unfinished_restore();
    ASSERT_TRUE(found && *found);
    // The person changes nothing meanwhile: everything goes back.
    auto rolled = handle.roll_back(**found);
    ASSERT_TRUE(rolled) << rolled.error().message();
    EXPECT_EQ(rolled->left_alone, std::vector<std::string>{});
    expect_as_after_the_turn();
    EXPECT_FALSE(handle.restore_unsettled());
    EXPECT_FALSE(fs::exists(store / "restoring" / owner));
  }
}

// A roll-back found by a later opening, after its first try failed and the
// person worked on: what they changed or made since stays, the rest of the
// files go back, and the ones left alone are named.
TEST_F(UnfinishedRestoreTest, ALaterRollBackLeavesWhatChangedSinceTheRestoreBegan) {
  std::string snapshot;
  {
    auto handle = open_ok("s1");
    snapshot = turn(handle);
    ASSERT_TRUE(handle.restore(Snapshot{snapshot}));  // never settled: killed here
  }
  expect_restored();
  {
    auto reopened = open_ok("s1");
    auto found = reopened.unfinished_restore();
    ASSERT_TRUE(found && *found);
    const fs::path aimed = root / "aimed";
    std::ofstream(aimed) << "first\n";
    const test_support::GitStandIn stand_in(root / "bin", failing_read_tree(work, aimed, false));
    auto failed = reopened.roll_back(**found);
    ASSERT_FALSE(failed);
  }
  ASSERT_TRUE(fs::exists(store / "restoring" / "s1"));
  // Work done after that: a file of the restore edited, one made anew.
  write_file(work / "changed.txt", "mine");
  write_file(work / "second.txt", "second");

  auto reopened = open_ok("s1");
  auto found = reopened.unfinished_restore();
  ASSERT_TRUE(found && *found);
  auto rolled = reopened.roll_back(**found);
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(rolled->left_alone, (std::vector<std::string>{"changed.txt", "second.txt"}));
  EXPECT_EQ(read_file(work / "changed.txt"), "mine");
  EXPECT_EQ(read_file(work / "second.txt"), "second");
  EXPECT_FALSE(fs::exists(work / "deleted.txt"));
  EXPECT_EQ(read_file(work / "made.txt"), "made");
  EXPECT_FALSE(fs::exists(store / "restoring" / "s1"));
}

// A process killed while its restore's git ran leaves that git's indexes
// beside the note; however the restore is settled then (put back, found
// recorded, or kept as it is by the person), they go with the note.
TEST_F(UnfinishedRestoreTest, SettlingAKilledRestoreLeavesNothingOfItsMoveBehind) {
  using Settle = std::function<void(const Checkpoints&, const UnfinishedRestore&)>;
  const std::vector<std::pair<std::string, Settle>> ways = {
      {"rolled-back",
       [](const Checkpoints& handle, const UnfinishedRestore& found) {
         auto rolled = handle.roll_back(found);
         ASSERT_TRUE(rolled) << rolled.error().message();
       }},
      {"found-recorded", [](const Checkpoints& handle, const UnfinishedRestore&) { handle.settle_restore(); }},
      {"kept-as-it-is",
       [this](const Checkpoints& handle, const UnfinishedRestore&) {
         Checkpoints::forget_unfinished_restore(abs(store), handle.owner());
       }},
  };
  for (const auto& [owner, settle] : ways) {
    SCOPED_TRACE(owner);
    fs::remove_all(work);
    fs::create_directories(work);
    {
      auto handle = open_ok(owner);
      ASSERT_TRUE(handle.restore(Snapshot{turn(handle)}));  // never settled: killed here
    }
    const fs::path restoring = store / "restoring";
    const std::vector<fs::path> left = {restoring / ("." + owner + ".move"), restoring / ("." + owner + ".move.lock"),
                                        restoring / ("." + owner + ".index"),
                                        restoring / ("." + owner + ".index.lock")};
    for (const fs::path& file : left) write_file(file, "left by a git that was killed");
    auto reopened = open_ok(owner);
    auto found = reopened.unfinished_restore();
    ASSERT_TRUE(found && *found);
    settle(reopened, **found);
    EXPECT_FALSE(fs::exists(restoring / owner));
    for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  }
}

// The files a restore wrote reach the disk before it returns, and its note
// goes only when the caller settles it.
TEST_F(UnfinishedRestoreTest, TheTreeIsSyncedBeforeTheRestoreReturns) {
  std::vector<std::string> steps;
  CheckpointSettings settings;
  settings.on_restore_step = [&steps](std::string_view step) { steps.emplace_back(step); };
  auto handle = open_ok("s1", settings);
  const std::string snapshot = turn(handle);
  ASSERT_TRUE(handle.restore(Snapshot{snapshot}));
  steps.emplace_back("returned");
  handle.settle_restore();
  EXPECT_EQ(steps, (std::vector<std::string>{"undo taken", "tree synced", "returned", "note removed"}));
}

}  // namespace
}  // namespace vesk::checkpoint
