// Handing reports over: a wait holds the runs it waits for, so no other
// caller takes their reports meanwhile, and gives back what it did not take.
#include "subagent/host.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "subagent/run.hpp"
#include "support/cancel_wait.hpp"

namespace vesk::subagent {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

}  // namespace

std::expected<SubagentHost::Taken, SubagentError> SubagentHost::hold(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  Taken taken;
  for (const auto& id : ids) {
    auto it = runs_.find(id);
    if (it == runs_.end() || it->second.held) {
      for (const auto& [held, run] : taken) runs_[held].held = false;
      return std::unexpected(SubagentError{SubagentError::Kind::NoSuchAgent, id});
    }
    it->second.held = true;
    taken.emplace_back(id, it->second.run);
  }
  return taken;
}

void SubagentHost::release(const std::string& id, bool delivered) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;  // a reset forgot it meanwhile
  if (delivered) {
    runs_.erase(it);
  } else {
    it->second.held = false;
  }
}

// The runs a wait holds; whatever it did not hand over is there to take
// again when the wait ends, whichever way it ends.
class SubagentHost::Hold {
 public:
  Hold(SubagentHost& host, Taken runs) : runs(std::move(runs)), host_(host) {}
  ~Hold() {
    for (const auto& [id, run] : runs) host_.release(id, false);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void deliver(std::size_t i) {
    host_.release(runs[i].first, true);
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
  }
  Taken runs;

 private:
  SubagentHost& host_;
};

std::expected<AgentReport, SubagentError> SubagentHost::collect(const std::string& id,
                                                                const support::CancelToken& cancel) {
  auto taken = hold({id});
  if (!taken) return std::unexpected(taken.error());
  Hold held(*this, std::move(*taken));
  const Run& run = *held.runs.front().second;
  // A run that ended is taken even when the wait was cancelled as it did.
  if (support::wait_until(mutex_, done_cv_, steady_clock::time_point::max(), cancel,
                          [&] { return run.finished(); }) == support::WaitOutcome::cancelled &&
      !run.finished()) {
    return std::unexpected(SubagentError{SubagentError::Kind::Cancelled, {}});
  }
  auto result = run.result();
  held.deliver(0);
  if (!result) return std::unexpected(SubagentError{SubagentError::Kind::Lost, result.error()});
  return *result;
}

std::expected<SubagentHost::Collected, SubagentError> SubagentHost::collect_within(
    const std::vector<std::string>& ids, milliseconds wait, const support::CancelToken& cancel) {
  auto taken = hold(ids);
  if (!taken) return std::unexpected(taken.error());
  Hold held(*this, std::move(*taken));
  if (held.runs.empty()) return Collected{};
  auto any_finished = [&] {
    return std::any_of(held.runs.begin(), held.runs.end(), [](const auto& p) { return p.second->finished(); });
  };
  if (support::wait_until(mutex_, done_cv_, steady_clock::now() + wait, cancel, any_finished) ==
          support::WaitOutcome::cancelled &&
      !any_finished()) {
    return std::unexpected(SubagentError{SubagentError::Kind::Cancelled, {}});
  }
  // Which ended is decided once, so a run ending now is pending, not half-taken.
  std::vector<bool> ended;
  std::optional<std::string> lost;
  for (const auto& [id, run] : held.runs) {
    ended.push_back(run->finished());
    if (ended.back()) {
      if (auto result = run->result(); !result) lost = result.error();
    }
  }
  // A lost run fails the call; the finished reports stay for a later collect.
  if (lost) return std::unexpected(SubagentError{SubagentError::Kind::Lost, *lost});
  Collected out;
  for (std::size_t i = held.runs.size(); i-- > 0;) {
    if (ended[i]) {
      out.reports.push_back(*held.runs[i].second->result());
      held.deliver(i);
    } else {
      out.pending.push_back(held.runs[i].first);
    }
  }
  std::reverse(out.reports.begin(), out.reports.end());
  std::reverse(out.pending.begin(), out.pending.end());
  return out;
}

std::vector<AgentReport> SubagentHost::collect_ready() {
  Taken ready;
  {
    std::lock_guard lock(mutex_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (!it->second.held && it->second.run->finished()) {
        ready.emplace_back(it->first, std::move(it->second.run));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<AgentReport> reports;
  for (const auto& [id, run] : ready) {  // the map keeps byte order
    auto result = run->result();
    if (result) {
      reports.push_back(std::move(*result));
    } else {
      reports.push_back(AgentReport{id, run->task, fmt::format("the subagent task was lost: {}", result.error()), {},
                                    {}, std::nullopt, AgentStatus::Failed});
    }
  }
  return reports;
}

}  // namespace vesk::subagent
