#include "support/deadline.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/cancel_wait.hpp"
#include "tests/support/thread_count.hpp"

namespace vesk::support {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test_support::thread_count;

// Generous: a loaded machine may run the timer late, never early.
constexpr auto kPatience = std::chrono::seconds(60);

bool fires_within(const CancelToken& token, std::chrono::seconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  return wait_until(mu, cv, steady_clock::now() + limit, token, [] { return false; }) == WaitOutcome::cancelled;
}

TEST(Deadline, FiresWhenTheMomentPassesOrTheParentFiresWhicheverIsFirst) {
  CancelSource parent;
  auto timed = Deadline::start(steady_clock::now() + milliseconds(20), parent.token());
  ASSERT_TRUE(timed);
  EXPECT_TRUE(fires_within(timed->token(), kPatience));
  EXPECT_TRUE(timed->passed());

  auto cancelled = Deadline::start(steady_clock::now() + std::chrono::hours(1), parent.token());
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->token().cancelled());
  parent.cancel();
  EXPECT_TRUE(cancelled->token().cancelled());
  EXPECT_FALSE(cancelled->passed());

  auto past = Deadline::start(steady_clock::now() - milliseconds(1), CancelToken());
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->token().cancelled());
  EXPECT_TRUE(past->passed());

  auto never = Deadline::start(steady_clock::time_point::max(), CancelToken());
  ASSERT_TRUE(never);
  EXPECT_FALSE(fires_within(never->token(), std::chrono::seconds(0)));
}

// The timer waits for the earliest moment; that deadline dropped during the
// wait and an earlier one added must wake it without reading the dropped
// entry (the sanitizer build catches a read of its freed moment).
TEST(Deadline, DroppingTheDeadlineTheTimerWaitsForIsSafe) {
  for (int round = 0; round < 5; ++round) {
    {
      auto waited_for = Deadline::start(steady_clock::now() + std::chrono::hours(2), CancelToken());
      ASSERT_TRUE(waited_for);
      std::this_thread::sleep_for(milliseconds(5));  // the timer thread starts waiting for it
    }
    auto soon = Deadline::start(steady_clock::now() + milliseconds(5), CancelToken());
    ASSERT_TRUE(soon);
    EXPECT_TRUE(fires_within(soon->token(), kPatience));
  }
}

// Many pending limits share the one timer thread; one dropped or moved is
// still kept (or withdrawn) as its owner says.
TEST(Deadline, PendingDeadlinesShareOneThread) {
  auto first = Deadline::start(steady_clock::now() + std::chrono::hours(1), CancelToken());
  ASSERT_TRUE(first);
  const std::size_t before = thread_count();
  std::vector<Deadline> pending;
  for (int i = 0; i < 20; ++i) {
    auto d = Deadline::start(steady_clock::now() + std::chrono::hours(1) + milliseconds(i), CancelToken());
    ASSERT_TRUE(d);
    pending.push_back(std::move(*d));
  }
  EXPECT_EQ(thread_count(), before);
  pending.erase(pending.begin(), pending.begin() + 10);

  auto soon = Deadline::start(steady_clock::now() + milliseconds(20), CancelToken());
  ASSERT_TRUE(soon);
  Deadline moved = std::move(*soon);
  EXPECT_TRUE(fires_within(moved.token(), kPatience));
  EXPECT_TRUE(moved.passed());
  for (const auto& d : pending) EXPECT_FALSE(d.token().cancelled());
}

// On a clock of the test's own, time passes only when the test moves it: the
// deadline fires then and not before, a parent still ends it first, and one
// dropped while it waits stops waiting.
TEST(Deadline, OnAFakeClockFiresWhenTheClockIsMoved) {
  auto clock = std::make_shared<FakeClock>();
  auto timed = Deadline::start(clock, clock->now() + std::chrono::seconds(30), CancelToken());
  ASSERT_TRUE(timed);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::seconds(29));
  EXPECT_FALSE(fires_within(timed->token(), std::chrono::seconds(0)));
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(fires_within(timed->token(), kPatience));
  EXPECT_TRUE(timed->passed());

  CancelSource parent;
  auto cancelled = Deadline::start(clock, clock->now() + std::chrono::seconds(30), parent.token());
  ASSERT_TRUE(cancelled);
  parent.cancel();
  EXPECT_TRUE(cancelled->token().cancelled());
  EXPECT_FALSE(cancelled->passed());
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (clock->sleepers() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(clock->sleepers(), 0u);  // nothing left to wait for

  {
    auto dropped = Deadline::start(clock, clock->now() + std::chrono::seconds(30), CancelToken());
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace vesk::support
