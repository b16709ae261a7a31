#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <latch>
#include <string>
#include <thread>

#include "checkpoint/test_store.hpp"
#include "tests/support/git_stand_in.hpp"
#include "tests/support/processes_at_once.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

// Enough files that one staging takes a while, so the racers overlap.
void fill_work_tree(const fs::path& work, int files) {
  for (int i = 0; i < files; ++i) write_file(work / fmt::format("d{}/f{}.txt", i % 10, i), std::to_string(i));
}

TEST_F(StoreTest, TwoSessionsCreateAndSnapshotTheSameProjectAtOnce) {
  fill_work_tree(work, 300);
  constexpr int kTakes = 4;
  std::latch start(2);
  std::vector<std::string> failures[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto handle = open(fmt::format("session{}", t));
      if (!handle) {
        failures[t].push_back(handle.error().message());
        return;
      }
      for (int i = 1; i <= kTakes; ++i) {
        write_file(work / fmt::format("s{}.txt", t), std::to_string(i));
        auto taken = handle->take(fmt::format("before turn {}", i));
        if (!taken) failures[t].push_back(taken.error().message());
        else if (!*taken) failures[t].push_back("no commit");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 2; ++t) {
    EXPECT_TRUE(failures[t].empty()) << failures[t].front();
    int owned = 0;
    for (const auto& ref : refs()) owned += ref.starts_with(fmt::format("refs/vesk/snapshots/session{}/", t));
    EXPECT_EQ(owned, kTakes);
  }
}

// An editor's save, a background command or another session truncates and
// rewrites a file while git reads it: git gives up ("short read while
// indexing"), and each such staging would leave its turn without a snapshot.
TEST_F(StoreTest, AFileRewrittenWhileSnapshotsAreTakenFailsNoneOfThem) {
  fill_work_tree(work, 50);
  auto handle = open_ok("s1");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Small enough for git to read each whole rather than map it.
    const std::string longer(30000, 'a'), shorter(10, 'b');
    for (int i = 0; !done.load(); ++i) {
      write_file(work / fmt::format("busy{}.txt", i % 8), (i / 8) % 2 == 0 ? longer : shorter);
    }
  });
  constexpr int kTakes = 120;
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < kTakes; ++i) {
    auto taken = handle.take(fmt::format("before turn {}", i));
    if (taken && *taken) continue;
    if (failed++ == 0) first_failure = taken ? "no commit" : taken.error().message();
  }
  done = true;
  writer.join();
  EXPECT_EQ(failed, 0) << first_failure;
}

// A save that takes a while, or a machine busy for a moment, fails several
// stagings in a row: the passes are spread out, so the snapshot is still
// taken once the file reads whole again.
TEST_F(StoreTest, AFileChangingForAMomentStillGetsItsSnapshot) {
  write_file(work / "a.txt", "a");
  auto handle = open_ok("s1");
  write_file(work / "busy.txt", "saved");
  const std::string since = (root / "changing-since").string();
  // For 250 ms from the first `git add`, each fails as git does when the
  // file is cut short under it.
  const test_support::GitStandIn stand_in(
      root / "bin", "case \" $* \" in *\" add \"*)\n"
                    "  now=$(date +%s%N); [ -f '" + since + "' ] || echo $now > '" + since + "'\n"
                    "  if [ $(( (now - $(cat '" + since + "')) / 1000000 )) -lt 250 ]; then\n"
                    "    echo 'error: short read while indexing busy.txt' >&2\n"
                    "    echo 'fatal: updating files failed' >&2; exit 128\n"
                    "  fi;;\n"
                    "esac");
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  EXPECT_EQ(git({"--git-dir", store.string(), "show", **taken + ":busy.txt"}), "saved");
}

// Sessions in separate processes starting in a new project at once: the
// store is made once and every one of them gets its snapshot.
TEST_F(StoreTest, SeveralProcessesCreateTheStoreAtOnce) {
  fill_work_tree(work, 100);
  constexpr int kProcesses = 6;
  const auto take_first_snapshot = [&](int p) {
    auto handle = open(fmt::format("process{}", p));
    if (!handle) return 1;
    auto taken = handle->take("before turn 1");
    return taken && *taken ? 0 : 2;
  };
  EXPECT_EQ(test_support::failures_of_processes_at_once(kProcesses, take_first_snapshot), 0);
  EXPECT_EQ(refs().size(), static_cast<std::size_t>(kProcesses));
  EXPECT_FALSE(fs::exists(store / "vesk-creating"));
}

TEST_F(StoreTest, WarmUpNeverCostsTheFirstSnapshot) {
  fill_work_tree(work, 300);
  ASSERT_TRUE(open("setup"));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string owner = fmt::format("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a{:02}", round);
    write_file(work / "changing.txt", std::to_string(round));
    std::latch start(2);
    std::optional<CheckpointError> warm_error;
    std::expected<std::optional<std::string>, CheckpointError> taken = std::nullopt;
    // As the session does it: the warm-up task opens its own handle while the
    // turn opens another for its first snapshot.
    std::thread warmer([&] {
      start.arrive_and_wait();
      auto handle = open(owner);
      if (!handle) {
        warm_error = handle.error();
        return;
      }
      if (auto warmed = handle->warm(); !warmed) warm_error = warmed.error();
    });
    std::thread turn([&] {
      start.arrive_and_wait();
      auto handle = open(owner);
      if (!handle) {
        taken = std::unexpected(handle.error());
        return;
      }
      taken = handle->take("before turn 1");
    });
    warmer.join();
    turn.join();
    EXPECT_FALSE(warm_error) << warm_error->message();
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(*taken);
  }
}

TEST_F(StoreTest, OneHandleSharedByThreadsSerialisesItsWork) {
  fill_work_tree(work, 300);
  auto handle = open_ok("s1");
  std::latch start(3);
  std::expected<void, CheckpointError> warmed;
  std::expected<std::optional<std::string>, CheckpointError> taken = std::nullopt;
  std::expected<std::string, CheckpointError> staged_by_hand = std::string();
  std::thread a([&] { start.arrive_and_wait(); warmed = handle.warm(); });
  std::thread b([&] { start.arrive_and_wait(); taken = handle.take("before turn 1"); });
  std::thread c([&] { start.arrive_and_wait(); staged_by_hand = handle.run({"add", "--all", "--", "."}); });
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(warmed) << warmed.error().message();
  EXPECT_TRUE(staged_by_hand) << staged_by_hand.error().message();
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken);
}

TEST_F(StoreTest, ACancelledHandleStopsItsGitAndLeavesTheStoreUsable) {
  fill_work_tree(work, 300);
  ASSERT_TRUE(open("setup"));
  support::CancelSource cancel;
  CheckpointSettings settings;
  settings.cancel = cancel.token();
  auto handle = open_ok("s1", settings);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  // Stopped part-way or finished before the cancel, as the machine goes.
  (void)handle.warm();
  canceller.join();
  auto after = handle.take("before turn 1");
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("cancelled"), std::string::npos) << after.error().message();
  EXPECT_FALSE(fs::exists(store / "index.s1.lock"));

  // The same owner in a later session finds its index whole.
  auto again = open_ok("s1");
  auto taken = again.take("before turn 1");
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  EXPECT_TRUE(again.changed_since(Snapshot{**taken}).value().empty());
}

// The session of the case below, in a process of its own.
TEST(SnapshotInAFreshProcess, TakesOne) {
  const char* root = ::getenv("VESK_TEST_SNAPSHOT_ROOT");
  if (root == nullptr) GTEST_SKIP() << "started by TheStoresGitEndsWithAKilledProcess";
  const fs::path home = fs::path(root) / "home";
  auto handle = Checkpoints::open(abs(home / "sessions" / "p" / "checkpoints.git"), {abs(home)}, "s1",
                                  abs(fs::path(root) / "work"), {});
  ASSERT_TRUE(handle) << handle.error().message();
  (void)handle->take("before turn 1");
}

// A git the store started (held here by a stand-in that never ends, as a
// FIFO would hold it) ends with the process that started it, even one
// killed with no chance to clean up: nothing of the store's is left running.
TEST_F(StoreTest, TheStoresGitEndsWithAKilledProcess) {
  write_file(work / "a.txt", "a\n");
  ASSERT_TRUE(open("setup"));
  const fs::path told = root / "told";
  ASSERT_EQ(::mkfifo(told.c_str(), 0600), 0);
  const test_support::GitStandIn stand_in(
      root / "bin", "case \" $* \" in *\" add \"*) echo $$ > '" + told.string() + "'; exec sleep 600;; esac");
  // A fresh process, as vesk is: a fork would share this one's reaper.
  const ScopedEnv env({{"VESK_TEST_SNAPSHOT_ROOT", root.string()}});
  const pid_t session = ::fork();
  ASSERT_GE(session, 0);
  if (session == 0) {
    const char* const argv[] = {"checkpoint-tests", "--gtest_filter=SnapshotInAFreshProcess.TakesOne", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  // The git's own pid, once it runs (the FIFO opens when it writes).
  const int told_fd = ::open(told.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(told_fd, 0);
  pollfd ready{told_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the git never started";
  char text[32] = {};
  ASSERT_GT(::read(told_fd, text, sizeof(text) - 1), 0);
  ::close(told_fd);
  const pid_t git_pid = static_cast<pid_t>(std::stol(text));
  const int git_fd = static_cast<int>(::syscall(SYS_pidfd_open, git_pid, 0));
  ASSERT_GE(git_fd, 0) << std::strerror(errno);

  ASSERT_EQ(::kill(session, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(session, &status, 0), session);
  pollfd ended{git_fd, POLLIN, 0};
  const int gone = ::poll(&ended, 1, 30'000);
  if (gone != 1) ::kill(git_pid, SIGKILL);
  ::close(git_fd);
  EXPECT_EQ(gone, 1) << "the store's git outlived its process";
}

}  // namespace
}  // namespace vesk::checkpoint
