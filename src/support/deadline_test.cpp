#include "support/deadline.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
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

}  // namespace
}  // namespace vesk::support
