// Deadline: a CancelToken that fires when its parent does or when a moment
// on the steady clock passes, for a wait that has both a caller who may
// cancel and a time limit (a request with a timeout, a run with a budget).
// Whatever waits on the token needs no thread of its own to keep the limit:
// one timer thread, started on first use and kept for the life of the
// process, fires every Deadline.
//
//   auto limit = support::Deadline::start(steady_clock::now() + 5s, cancel);
//   if (!limit) return fail(limit.error());
//   auto answer = client.send(request, limit->token());
//   if (!answer && limit->passed()) ...  // the time ran out
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <thread>

#include "support/cancel_token.hpp"
#include "support/clock.hpp"

namespace vesk::support {

class Deadline {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Fires at `at` (time_point::max(): never) or when `parent` fires. One
  // whose moment has already passed fires at once. Fails only when the timer
  // thread cannot be started (the text says why).
  static std::expected<Deadline, std::string> start(time_point at, const CancelToken& parent);
  // The same on `clock`'s time. The system clock's deadlines go to the one
  // timer; another clock's (a test's fake clock) is watched by a thread of
  // the Deadline's own, asleep on that clock.
  static std::expected<Deadline, std::string> start(const std::shared_ptr<Clock>& clock, time_point at,
                                                    const CancelToken& parent);

  Deadline(Deadline&& other) noexcept;
  Deadline& operator=(Deadline&& other) noexcept;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Withdraws the moment from the timer. Waiters on the token unregister
  // their own callbacks, which waits for a firing already under way.
  ~Deadline();

  CancelToken token() const;
  // True when the moment passed before the parent fired.
  bool passed() const;

  struct State;

 private:
  Deadline(std::shared_ptr<State> state, time_point at);
  void withdraw();

  std::shared_ptr<State> state_;
  time_point at_;
  std::uint64_t entry_ = 0;  // its place with the timer; 0: none
  CancelCallback parent_;
  std::jthread watcher_;  // for a clock other than the system's
};

}  // namespace vesk::support
