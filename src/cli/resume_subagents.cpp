#include "cli/resume_subagents.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/resume.hpp"
#include "core/rollout.hpp"
#include "core/session_list.hpp"

namespace vesk::cli {
namespace {

subagent::AgentStatus status_of(std::string_view text) {
  if (text == "completed") return subagent::AgentStatus::Completed;
  if (text == "timed_out") return subagent::AgentStatus::TimedOut;
  if (text == "cancelled") return subagent::AgentStatus::Cancelled;
  return subagent::AgentStatus::Failed;
}

}  // namespace

Result<void> restore_subagents(const paths::AbsPath& home, const std::filesystem::path& log_path,
                               subagent::SubagentHost& host) {
  auto events = core::read_log_from(log_path, 0);
  if (!events) return std::unexpected(to_error(events.error()));
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> started;
  for (const auto& envelope : *events) {
    if (const auto* start = std::get_if<protocol::events::SubagentStart>(&envelope.event)) {
      started[start->agent] = {start->task, start->title};
      continue;
    }
    const auto* end = std::get_if<protocol::events::SubagentEnd>(&envelope.event);
    if (!end) continue;
    auto known = started.find(end->agent);
    std::string task = known != started.end() ? known->second.first : end->agent;
    std::optional<std::string> title = known != started.end() ? known->second.second : std::nullopt;
    std::optional<std::filesystem::path> transcript;
    if (end->session) {
      // A child session that cannot be read is as good as absent.
      if (auto path = core::session_path(home, *end->session)) {
        if (core::summarize(core::LogPath{*path, *end->session})) transcript = *path;
      }
    }
    host.restore(end->agent, std::move(task), std::move(title), status_of(end->status), std::move(transcript));
  }
  return {};
}

}  // namespace vesk::cli
