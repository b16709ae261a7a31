// A git of the store that does not end as it should: one ended by a signal
// or silent about why it failed, one a stop cuts short, and the index lock
// either may leave behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/git_runner.hpp"
#include "checkpoint/test_store.hpp"
#include "support/cancel_token.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/git_stand_in.hpp"
#include "tests/support/process_state.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class StoppedGitTest : public StoreTest {
 protected:
  // A stand-in snippet that runs `action` in place of git's work for `git
  // <command>`; every such call adds a line to `calls`.
  std::string on_git(std::string_view command, std::string_view action) const {
    return fmt::format("case \" $* \" in *\" {} \"*)\n  echo >> '{}'\n  {}\nesac", command, calls.string(), action);
  }
  std::size_t calls_made() const {
    std::ifstream in(calls);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  // The pid a stand-in wrote to `pid_file`, once it did.
  pid_t stand_in_pid() const {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  fs::path calls = root / "calls";
  fs::path pid_file = root / "git.pid";
};

// Whether `pid` runs git and sleeps in the kernel: held, not starting up.
bool git_is_held(pid_t pid) {
  return test_support::process_name(pid) == "git" && test_support::process_state(pid) == 'S';
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A file rewritten while git maps it ends `git add` with SIGBUS, and git says
// nothing: the failure names the signal and its likely cause, and the staging
// goes again as for a short read. Every other silent end says how git ended.
TEST_F(StoppedGitTest, AGitThatEndsWithoutAWordSaysHowAndABusErrorStagesAgain) {
  struct Case {
    const char* name;
    std::string action;
    std::string said;  // empty: the snapshot is taken
    std::size_t adds;
  };
  // A stand-in that ends itself: no core file in the work tree.
  const std::string bus = "ulimit -c 0; kill -s BUS $$";
  const std::string once = (root / "once").string();
  const std::vector<Case> cases = {
      {"a bus error at every pass", bus,
       "git add failed: files kept changing while they were staged, 6 times over: git add failed: ended by SIGBUS, "
       "most likely as a file was rewritten while git read it",
       6},
      {"a bus error once", "mkdir '" + once + "' 2>/dev/null && { " + bus + "; }", "", 2},
      {"killed", "kill -s KILL $$", "git add failed: ended by SIGKILL", 1},
      // The changed path named alone, then git's own walk of the tree.
      {"an exit without a word", "exit 3", "git add failed: exit status 3, and nothing on its error output", 2},
      {"a word, then a bus error", "echo 'fatal: mmap failed' >&2; " + bus,
       "git add failed: files kept changing while they were staged, 6 times over: git add failed: fatal: mmap failed "
       "(ended by SIGBUS, most likely as a file was rewritten while git read it)",
       6},
  };
  write_file(work / "a.txt", "a");
  int owner = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls);
    const std::string name = "c" + std::to_string(owner++);
    // A file no index of the store holds yet, so each case runs `git add`.
    write_file(work / name, name);
    auto handle = open_ok(name);
    const test_support::GitStandIn stand_in(root / "bin", on_git("add", c.action));
    auto taken = handle.take("before turn 1");
    EXPECT_EQ(calls_made(), c.adds);
    if (c.said.empty()) {
      ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
      EXPECT_EQ(git({"--git-dir", store.string(), "show", **taken + ":a.txt"}), "a");
    } else {
      ASSERT_FALSE(taken);
      EXPECT_THAT(taken.error().message(), ::testing::StartsWith(c.said));
    }
    // However git ended, it left no lock that fails the next staging.
    EXPECT_FALSE(fs::exists(handle.index() + ".lock"));
  }
}

// A FIFO `.gitattributes` that appears after the look for special files holds
// `git add` in its open until the time limit. A stop ends that git at once,
// its index is as before, and the next snapshot goes as usual.
TEST_F(StoppedGitTest, AStoppedSnapshotEndsItsGitAtOnce) {
  write_file(work / "a.txt", "a");
  // Without the stop, the take would wait this long.
  CheckpointSettings settings;
  settings.git_time_limit = 30s;
  auto handle = open_ok("s1", settings);
  ASSERT_TRUE(handle.stage());
  const std::string index_before = read_file(handle.index());
  write_file(work / "b.txt", "b");
  {
    const test_support::GitStandIn stand_in(
        root / "bin",
        on_git("add", "mkfifo '" + (work / ".gitattributes").string() + "'; echo $$ > '" + pid_file.string() + "'"));
    support::CancelSource stop;
    std::jthread stopper([&] {
      EXPECT_TRUE(test_support::eventually([&] { return stand_in_pid() > 0 && git_is_held(stand_in_pid()); }, 20s, 5ms))
          << "git add was never held by the FIFO";
      stop.cancel();
    });
    const auto began = std::chrono::steady_clock::now();
    auto taken = handle.take("before turn 1", stop.token());
    const auto took = std::chrono::steady_clock::now() - began;
    stopper.join();
    ASSERT_FALSE(taken);
    EXPECT_THAT(taken.error().message(), HasSubstr("cancelled"));
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(process_gone(stand_in_pid()));
  }
  EXPECT_FALSE(fs::exists(handle.index() + ".lock"));
  EXPECT_EQ(read_file(handle.index()), index_before);

  fs::remove(work / ".gitattributes");
  auto again = handle.take("before turn 2");
  ASSERT_TRUE(again && *again) << (again ? "no commit" : again.error().message());
  EXPECT_EQ(git({"--git-dir", store.string(), "show", **again + ":b.txt"}), "b");
}

// A git stopped or ended by a signal may leave the index lock it made; that
// one is removed, so the next git of the index does not fail on it. A lock
// that was there before the git started is not its own, and stays.
TEST_F(StoppedGitTest, OnlyTheLockTheEndedGitMadeIsRemoved) {
  struct Case {
    const char* name;
    bool lock_before;
    bool stopped;  // by a stop; otherwise ended by SIGBUS
  };
  const std::vector<Case> cases = {
      {"made by a stopped git", false, true},
      {"there before a stopped git", true, true},
      {"made by a git ended by a signal", false, false},
      {"there before a git ended by a signal", true, false},
  };
  ASSERT_TRUE(git_run({"init", "-q", "--bare", store.string()}));
  const fs::path index = root / "index.x";
  const std::string lock = index.string() + ".lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(lock);
    fs::remove(pid_file);
    if (c.lock_before) write_file(lock, "");
    const std::string make_lock = c.lock_before ? ":" : ": > \"$GIT_INDEX_FILE.lock\"";
    const std::string end =
        c.stopped ? "echo $$ > '" + pid_file.string() + "'; exec sleep 30" : "ulimit -c 0; kill -s BUS $$";
    const test_support::GitStandIn stand_in(root / "bin", on_git("rev-parse", make_lock + "; " + end));
    support::CancelSource stop;
    std::jthread stopper([&] {
      if (!c.stopped) return;
      EXPECT_TRUE(test_support::eventually([&] { return stand_in_pid() > 0; }, 20s, 5ms));
      stop.cancel();
    });
    const detail::GitTarget target{store.string(), work.string(), index.string(), 30s, stop.token()};
    const std::vector<std::string> args = {"rev-parse", "HEAD"};
    auto ran = detail::run_git(target, args, {}, true);
    stopper.join();
    ASSERT_FALSE(ran);
    EXPECT_THAT(ran.error().message(), HasSubstr(c.stopped ? "cancelled" : "SIGBUS"));
    EXPECT_EQ(fs::exists(lock), c.lock_before);
  }
}

}  // namespace
}  // namespace vesk::checkpoint
