// Waiting on a condition variable that a CancelToken can cut short: for code
// that keeps its own mutex and condition (a run ending, a permit coming free)
// and must stop waiting the moment its caller cancels, without polling.
//
//   auto outcome = support::wait_until(mu, cv, deadline, cancel, [&] { return done; });
//
// The channels build on the same pieces (wait_detail), holding their lock
// across the wait and what they take after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/cancel_token.hpp"

namespace vesk::support {

enum class WaitOutcome { ready, timed_out, cancelled };

namespace wait_detail {

using Outcome = WaitOutcome;

// Waits with `lock` held until `ready()` holds, the deadline passes or `cancel`
// fires. Cancellation is checked first so a cancelled waiter stops even when
// there is work queued; whatever is queued stays for a later call. The caller
// must have registered a cancel callback that notifies `cv` under the mutex.
template <class Ready>
Outcome wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point deadline, const CancelToken& cancel,
                   Ready ready) {
  for (;;) {
    if (cancel.cancelled()) return Outcome::cancelled;
    if (ready()) return Outcome::ready;
    // No timed wait for "forever": converting time_point::max() risks overflow.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock);
    } else {
      if (std::chrono::steady_clock::now() >= deadline) return Outcome::timed_out;
      cv.wait_until(lock, deadline);
    }
  }
}

// Registers a callback that wakes waiters on `cv`. Must be called without the
// mutex held: the callback runs at once when the token is already cancelled.
inline CancelCallback wake_on_cancel(const CancelToken& cancel, std::mutex& mu,
                                     std::condition_variable& cv) {
  if (!cancel.can_be_cancelled()) return {};
  return cancel.on_cancel([&mu, &cv] {
    // Taking the mutex orders this wake after a waiter's cancelled() check.
    { std::lock_guard guard(mu); }
    cv.notify_all();
  });
}

}  // namespace wait_detail

// Takes `mu` and waits on `cv` until `ready()` holds (it is called with `mu`
// held, so it may also take what it found), `deadline` passes
// (time_point::max(): never) or `cancel` fires; `mu` is free again on return.
// A cancel is checked first. Call it without `mu` held.
template <class Ready>
WaitOutcome wait_until(std::mutex& mu, std::condition_variable& cv, std::chrono::steady_clock::time_point deadline,
                       const CancelToken& cancel, Ready ready) {
  // Declared before the lock: the callback takes `mu`, so it must be
  // unregistered only after the lock is let go.
  auto wake = wait_detail::wake_on_cancel(cancel, mu, cv);
  std::unique_lock lock(mu);
  return wait_detail::wait_until(cv, lock, deadline, cancel, std::move(ready));
}

}  // namespace vesk::support
