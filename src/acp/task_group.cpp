/*
 * Counts detached threads so that close() can refuse new tasks and wait_until can wait for the
 * running ones with a deadline. running_ drops when a task returns or its thread fails to start,
 * and each drop to zero wakes the waiters.
 */
#include "acp/task_group.hpp"

#include <utility>

#include "support/thread_start.hpp"

namespace vesk::acp {

bool TaskGroup::spawn(std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    // Counted before the thread exists, so a waiter cannot see zero while the task is still
    // starting.
    ++running_;
  }
  auto thread = support::start_thread("vesk-acp-task", [this, task = std::move(task)] {
    task();
    std::lock_guard guard(mutex_);
    if (--running_ == 0) ended_.notify_all();
  });
  if (!thread) {
    std::lock_guard guard(mutex_);
    if (--running_ == 0) ended_.notify_all();
    return false;
  }
  thread->detach();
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
