/*
 * Hands out turn tickets and cancels the running turn plus every ticket reserved so far, so a
 * cancel between reserve() and begin() still reaches its turn.
 */
#include "core/turn_cancel.hpp"

namespace vesk::core {

std::uint64_t TurnCancel::reserve() {
  std::lock_guard lock(mutex_);
  return ++reserved_;
}

void TurnCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_through_ = reserved_;
  if (running_ != 0) source_.cancel();
}

support::CancelToken TurnCancel::begin(std::optional<std::uint64_t> ticket) {
  std::lock_guard lock(mutex_);
  std::uint64_t t = ticket.value_or(0);
  // A missing, zero or never-reserved ticket gets a fresh one.
  if (t == 0 || t > reserved_) t = ++reserved_;
  running_ = t;
  source_ = support::CancelSource();
  if (t <= cancelled_through_) source_.cancel();
  return source_.token();
}

bool TurnCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return source_.cancelled();
}

}  // namespace vesk::core
