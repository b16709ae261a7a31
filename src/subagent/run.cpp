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

void Run::finish(std::optional<AgentReport> report, std::string lost) {
  std::lock_guard lock(mutex_);
  report_ = std::move(report);
  lost_ = std::move(lost);
  done_ = true;
}

std::expected<AgentReport, std::string> Run::result() const {
  std::lock_guard lock(mutex_);
  if (report_) return *report_;
  return std::unexpected(lost_);
}

void Run::join() {
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

}  // namespace vesk::subagent
