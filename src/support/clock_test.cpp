/*
 * Drives FakeClock from the test thread, using wait_for_sleepers before each advance so the
 * sleeper is on the list first, and checks SystemClock against real time.
 */
#include "support/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vesk::support {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesExactlyWhenTimeReachesItsDeadline) {
  FakeClock clock;
  const auto start = clock.now();
  const auto wall_start = clock.wall_now();
  std::atomic<int> result = -1;
  std::jthread sleeper([&] { result = clock.sleep_until(start + 100ms, {}) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(99ms);
  // The deadline at start+100ms is still 1 ms ahead, so the sleeper stays.
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(clock.sleepers(), 0u);
  sleeper.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.now() - start, 100ms);
  // advance moved the wall clock by the same 100 ms.
  EXPECT_EQ(clock.wall_now() - wall_start, 100ms);
}

TEST(FakeClock, OneAdvanceWakesOnlyTheSleepersItPasses) {
  FakeClock clock;
  const auto start = clock.now();
  std::jthread a([&] { EXPECT_TRUE(clock.sleep_for(10ms, {})); });
  std::jthread b([&] { EXPECT_TRUE(clock.sleep_until(start + 20ms, {})); });
  std::jthread c([&] { EXPECT_TRUE(clock.sleep_until(start + 1s, {})); });
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  // This reaches a's and b's deadlines exactly and leaves only c; the further 980 ms brings time
  // to start+1s.
  clock.advance(20ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(980ms);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, CancelWakesASleeperEarly) {
  FakeClock clock;
  CancelSource source;
  std::atomic<int> result = -1;
  std::jthread sleeper([&] { result = clock.sleep_for(1h, source.token()) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  source.cancel();
  sleeper.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.sleepers(), 0u);
  // Already cancelled: no sleep at all, even for a passed deadline.
  EXPECT_FALSE(clock.sleep_for(0ms, source.token()));
  // With an uncancellable token and a deadline equal to now, the call returns true without
  // waiting.
  EXPECT_TRUE(clock.sleep_for(0ms, {}));
}

TEST(SystemClock, SleepsUntilTheDeadlineUnlessCancelled) {
  SystemClock clock;
  auto start = clock.now();
  EXPECT_TRUE(clock.sleep_for(20ms, {}));
  EXPECT_GE(clock.now() - start, 20ms);

  CancelSource source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    source.cancel();
  });
  start = clock.now();
  // The cancel after 30 ms ends this 1 h sleep well within 2 s.
  EXPECT_FALSE(clock.sleep_for(1h, source.token()));
  EXPECT_LT(clock.now() - start, 2s);
}

}  // namespace
}  // namespace vesk::support
