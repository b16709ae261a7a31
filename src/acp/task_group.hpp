// Detached threads counted as a group, so the end of a connection can wait
// for them with a deadline (a joined thread cannot be given up on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace vesk::acp {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a thread of its own; false once the group is closed or
  // no thread could be started. The group must outlive its tasks: wait for
  // them, or leave the process.
  bool spawn(std::function<void()> task);
  // Refuses new tasks.
  void close();
  // Whether every task had ended by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace vesk::acp
