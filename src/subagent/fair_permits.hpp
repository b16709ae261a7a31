// FairPermits: the host's limit on how many subagents run at once. Permits
// go out in the order they were asked for, so a run spawned early is not
// overtaken by later ones; a run gives up waiting the moment its token fires.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "support/cancel_token.hpp"

namespace vesk::subagent {

class FairPermits {
 public:
  explicit FairPermits(std::size_t count) : available_(count) {}
  // Waits for a permit; false when `give_up` fired first.
  bool acquire(const support::CancelToken& give_up);
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

}  // namespace vesk::subagent
