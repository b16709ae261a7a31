// The host as one source of the task list: each subagent it lists is a task
// of kind "subagent", killed by stopping its run.
#include "subagent/host.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "subagent/run.hpp"

namespace vesk::subagent {

namespace {

tasks::TaskSnapshot snapshot_of(const AgentProgress& p) {
  tasks::TaskState state = tasks::TaskState::running();
  if (p.status) state = *p.status == AgentStatus::Cancelled ? tasks::TaskState::killed() : tasks::TaskState::exited(0);
  return tasks::TaskSnapshot{p.agent_id, "subagent", p.task, state};
}

}  // namespace

bool SubagentHost::owns(std::string_view id) const { return id.starts_with(kIdPrefix); }

std::vector<tasks::TaskSnapshot> SubagentHost::snapshots() const {
  std::vector<tasks::TaskSnapshot> out;
  for (const auto& p : progress()) out.push_back(snapshot_of(p));
  return out;
}

std::optional<tasks::TaskSnapshot> SubagentHost::snapshot(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : progress_) {
    if (p.agent_id == id) return snapshot_of(p);
  }
  return std::nullopt;
}

std::optional<tasks::TakenOutput> SubagentHost::take_output(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (const auto& p : progress_) {
    if (p.agent_id != id) continue;
    if (!p.status) return tasks::TakenOutput{fmt::format("subagent {} is still working", id), 0};
    return tasks::TakenOutput{
        fmt::format("subagent {} {} — `collect_agent` has its report", id, status_text(*p.status)), 0};
  }
  return std::nullopt;
}

bool SubagentHost::kill(std::string_view id) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    run = it->second.run;
  }
  // A run that already ended keeps the status it ended with.
  if (run->stop()) {
    note_finished(std::string(id), AgentStatus::Cancelled);
  }
  return true;
}

}  // namespace vesk::subagent
