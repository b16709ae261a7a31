// Alarm: calls `ring` once when the injected clock reaches a deadline, unless
// it is dropped first. The sign-in waits (the browser, one request read, a
// token request's time limit) are deadlines on the program's Clock, so tests
// move them with a fake clock instead of sleeping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "support/cancel_token.hpp"
#include "support/clock.hpp"

namespace vesk::oauth {

class Alarm {
 public:
  Alarm(std::shared_ptr<support::Clock> clock, support::Clock::time_point deadline, std::function<void()> ring)
      : thread_([clock = std::move(clock), deadline, ring = std::move(ring), this](std::stop_token stop) {
          if (clock->sleep_until(deadline, support::CancelToken(stop))) {
            rang_.store(true);
            ring();
          }
        }) {}
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() = default;  // jthread: stop request, then join

  bool rang() const { return rang_.load(); }

 private:
  std::atomic<bool> rang_{false};
  std::jthread thread_;  // last: it reads the members above
};

// A cancel token that fires when `parent` fires or the alarm rings.
class Deadline {
 public:
  Deadline(std::shared_ptr<support::Clock> clock, support::Clock::duration limit, const support::CancelToken& parent)
      : source_(),
        parent_callback_(parent.on_cancel([this] { source_.cancel(); })),
        alarm_(clock, clock->now() + limit, [this] { source_.cancel(); }) {}

  support::CancelToken token() const { return source_.token(); }
  bool expired() const { return alarm_.rang(); }

 private:
  support::CancelSource source_;
  support::CancelCallback parent_callback_;
  Alarm alarm_;
};

}  // namespace vesk::oauth
