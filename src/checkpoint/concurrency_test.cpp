#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "checkpoint/test_store.hpp"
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


TEST_F(StoreTest, ASnapshotFinishedInTheBackgroundHoldsTheTreeAsItWasStaged) {
  fill_work_tree(work, 300);
  write_file(work / "a.txt", "before");
  auto handle = open_ok("s1");
  std::promise<Taken> handed;
  auto pending = handle.take_after_staging("before turn 1", [&](const Taken& taken) { handed.set_value(taken); });
  ASSERT_TRUE(pending) << pending.error().message();
  // What a tool does next, while the tree, commit and ref are still being written.
  write_file(work / "a.txt", "after, and longer");
  write_file(work / "new.txt", "new");
  fs::remove(work / "d0/f0.txt");
  auto changed_meanwhile = handle.changed_since(Snapshot{"0123456789abcdef0123456789abcdef01234567"});
  auto taken = pending->get();
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  EXPECT_EQ(handed.get_future().get(), taken);
  EXPECT_EQ(git({"--git-dir", store.string(), "show", **taken + ":a.txt"}), "before");
  EXPECT_EQ(git({"--git-dir", store.string(), "show", **taken + ":d0/f0.txt"}), "0");
  EXPECT_EQ(refs(), std::vector<std::string>{"refs/vesk/snapshots/s1/" + **taken});
  // An operation started meanwhile waited for the snapshot rather than
  // staging under it (it fails only because that commit does not exist).
  EXPECT_FALSE(changed_meanwhile);

  auto changed = handle.changed_since(Snapshot{**taken});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, (std::vector<std::string>{"a.txt", "d0/f0.txt", "new.txt"}));
}

TEST_F(StoreTest, AFailureToStageComesBackAtOnceAndNothingIsHanded) {
  auto handle = open_ok("s1");
  fs::remove_all(work);
  bool handed = false;
  auto pending = handle.take_after_staging("before turn 1", [&](const Taken&) { handed = true; });
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind(), CheckpointErrorKind::Io);
  EXPECT_FALSE(handed);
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

}  // namespace
}  // namespace vesk::checkpoint
