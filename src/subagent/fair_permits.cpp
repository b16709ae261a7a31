#include "subagent/fair_permits.hpp"

#include <algorithm>

#include "support/cancel_wait.hpp"

namespace vesk::subagent {

bool FairPermits::acquire(const support::CancelToken& give_up) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    queue_.push_back(ticket);
  }
  const auto outcome = support::wait_until(mutex_, cv_, std::chrono::steady_clock::time_point::max(), give_up, [&] {
    if (queue_.front() != ticket || available_ == 0) return false;
    queue_.pop_front();
    --available_;
    return true;
  });
  // The next in line may be able to go now: it holds the front, or this one left it.
  if (outcome != support::WaitOutcome::ready) {
    std::lock_guard lock(mutex_);
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  }
  cv_.notify_all();
  return outcome == support::WaitOutcome::ready;
}

void FairPermits::release() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  cv_.notify_all();
}

}  // namespace vesk::subagent
