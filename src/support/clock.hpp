// Time as the rest of vesk sees it: a steady clock for deadlines, the wall
// clock for timestamps, and cancellable sleeps. Components that wait (retry
// back-off, timeouts) hold a std::shared_ptr<Clock>: SystemClock in the
// program, FakeClock in tests, where time moves only when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "support/cancel_token.hpp"

namespace vesk::support {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  using wall_time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  virtual wall_time_point wall_now() const = 0;
  // True when the deadline was reached, false when `cancel` fired first
  // (including when it had fired before the call).
  virtual bool sleep_until(time_point deadline, const CancelToken& cancel) = 0;
  // True when now() is the steady clock itself, so the process-wide timer
  // (support/deadline.hpp) can keep this clock's deadlines.
  virtual bool is_steady_clock() const { return false; }

  bool sleep_for(duration length, const CancelToken& cancel) {
    return sleep_until(now() + length, cancel);
  }
};

class SystemClock final : public Clock {
 public:
  time_point now() const override;
  wall_time_point wall_now() const override;
  bool sleep_until(time_point deadline, const CancelToken& cancel) override;
  bool is_steady_clock() const override { return true; }
};

// Starts at an arbitrary fixed instant; `advance` moves both clocks and wakes
// every sleeper whose deadline it reaches before it returns.
class FakeClock final : public Clock {
 public:
  FakeClock();
  FakeClock(time_point start, wall_time_point wall_start);

  time_point now() const override;
  wall_time_point wall_now() const override;
  bool sleep_until(time_point deadline, const CancelToken& cancel) override;

  void advance(duration length);
  // How many threads are asleep right now.
  std::size_t sleepers() const;
  // Blocks (in real time, up to `timeout`) until at least `count` threads are
  // asleep, so a test can advance only once the code under test is waiting.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Sleeper {
    time_point deadline;
    bool woken = false;
    bool cancelled = false;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  time_point now_;
  wall_time_point wall_now_;
  std::list<Sleeper*> asleep_;
};

}  // namespace vesk::support
