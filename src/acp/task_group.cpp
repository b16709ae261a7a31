#include "acp/task_group.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace vesk::acp {

bool TaskGroup::spawn(std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    ++running_;
  }
  try {
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard guard(mutex_);
      if (--running_ == 0) ended_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard guard(mutex_);
    if (--running_ == 0) ended_.notify_all();
    return false;
  }
  return true;
}

void TaskGroup::close() {
  std::lock_guard guard(mutex_);
  closed_ = true;
}

bool TaskGroup::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

}  // namespace vesk::acp
