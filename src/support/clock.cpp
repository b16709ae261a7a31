/*
 * Implements the real clock and the test clock. The real clock sleeps on a private condition
 * variable that a cancel callback wakes. The test clock keeps pointers to stack-held sleepers, and
 * advance() or a cancel callback marks each one woken and removes it under the mutex, so
 * sleepers() is exact.
 */
#include "support/clock.hpp"

#include <algorithm>

namespace vesk::support {

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

Clock::wall_time_point SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

bool SystemClock::sleep_until(time_point deadline, const CancelToken& cancel) {
  // Declared before the callback: it must be unregistered before these go.
  std::mutex mu;
  std::condition_variable cv;
  CancelCallback wake;
  if (cancel.can_be_cancelled()) {
    // The callback briefly takes mu so that its notify cannot fall between the loop's cancelled()
    // check and the wait.
    wake = cancel.on_cancel([&] {
      { std::lock_guard guard(mu); }
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  for (;;) {
    // Cancellation is checked before the deadline, so an already-cancelled token returns false
    // even for a deadline that has passed.
    if (cancel.cancelled()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    if (deadline == time_point::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
}

FakeClock::FakeClock()
    : FakeClock(time_point(std::chrono::hours(1000)),
                // 2025-01-01T00:00:00Z: a round, recognisable instant in test output.
                wall_time_point(std::chrono::seconds(1735689600))) {}

FakeClock::FakeClock(time_point start, wall_time_point wall_start)
    : now_(start), wall_now_(wall_start) {}

Clock::time_point FakeClock::now() const {
  std::lock_guard guard(mu_);
  return now_;
}

Clock::wall_time_point FakeClock::wall_now() const {
  std::lock_guard guard(mu_);
  return wall_now_;
}

bool FakeClock::sleep_until(time_point deadline, const CancelToken& cancel) {
  // This lives on the stack, and its address leaves asleep_ before the call returns, because every
  // waker removes it under mu_.
  Sleeper self{deadline};
  {
    std::lock_guard guard(mu_);
    if (cancel.cancelled()) return false;
    if (now_ >= deadline) return true;
    asleep_.push_back(&self);
  }
  cv_.notify_all();  // for wait_for_sleepers
  // Whoever wakes a sleeper (advance or cancel) takes it off the list under
  // the lock, so sleepers() is exact the moment advance() returns.
  CancelCallback wake;
  // This is declared after self, so its destructor waits for a running callback before self is
  // destroyed. The lock below is released first, because the callback takes mu_.
  if (cancel.can_be_cancelled()) {
    wake = cancel.on_cancel([this, &self] {
      {
        std::lock_guard guard(mu_);
        // advance() already woke this sleeper, so the sleep counts as reached rather than
        // cancelled.
        if (self.woken) return;
        self.woken = true;
        self.cancelled = true;
        asleep_.remove(&self);
      }
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return self.woken; });
  return !self.cancelled;
}

void FakeClock::advance(duration length) {
  {
    std::lock_guard guard(mu_);
    now_ += length;
    wall_now_ += std::chrono::duration_cast<wall_time_point::duration>(length);
    // Example: a sleeper at start+100ms stays after advance(99ms) and is woken by advance(1ms),
    // since only deadline > now_ keeps it.
    std::erase_if(asleep_, [&](Sleeper* s) {
      if (s->deadline > now_) return false;
      s->woken = true;
      return true;
    });
  }
  cv_.notify_all();
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard guard(mu_);
  return asleep_.size();
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return asleep_.size() >= count; });
}

}  // namespace vesk::support
