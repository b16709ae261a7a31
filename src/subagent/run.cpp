#include "subagent/run.hpp"

namespace vesk::subagent {

bool Run::stop() {
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    stopped_ = true;
  }
  // Outside the lock: the callbacks cancel the child's turn and wake the permit wait.
  abort_.cancel();
  return true;
}

bool Run::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void Run::parent_cancelled() {
  cancelled_by_parent_ = true;
  abort_.cancel();
}

void Run::finish(std::expected<AgentReport, std::string> result) {
  std::lock_guard lock(mutex_);
  result_ = std::move(result);
  done_ = true;
}

std::expected<AgentReport, std::string> Run::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

void Run::join() {
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

}  // namespace vesk::subagent
