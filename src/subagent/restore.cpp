/*
 * Rebuilds the host's record of earlier subagents from a parent session's recorded events. Start
 * events are remembered by agent id for their task and title. Each end event then restores one run
 * with that task and title, its status parsed from text, and the child's transcript when the child
 * session can still be found and read. The envelope overload unwraps its events and defers to the
 * event overload.
 */
#include "subagent/restore.hpp"

#include <map>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "core/resume.hpp"
#include "core/session_list.hpp"
#include "support/logging.hpp"

namespace vesk::subagent {
namespace {

struct Started {
  std::string task;
  std::optional<std::string> title;
};

// The child's transcript, when the child session can still be read.
std::optional<std::filesystem::path> child_transcript(const paths::AbsPath& home, const protocol::SessionId& child) {
  // No path means the child session is not found under home; a summary that fails is logged at
  // debug and also gives no transcript.
  auto path = core::session_path(home, child);
  if (!path) return std::nullopt;
  auto summary = core::summarize(core::LogPath{*path, child});
  if (!summary) {
    support::logging::logger("vesk_subagent")
        ->debug("a restored subagent's session cannot be read session={} error={}", child.to_string(),
                summary.error().message());
    return std::nullopt;
  }
  return summary->log;
}

}  // namespace

// Any other text, an empty one included, maps to Failed.
AgentStatus status_from_text(std::string_view text) {
  if (text == "completed") return AgentStatus::Completed;
  if (text == "timed_out") return AgentStatus::TimedOut;
  if (text == "cancelled") return AgentStatus::Cancelled;
  return AgentStatus::Failed;
}

void restore_recorded(SubagentHost& host, const paths::AbsPath& home, const std::vector<protocol::SessionEvent>& events) {
  // Holds the latest start for each id; a repeated start overwrites the earlier one.
  std::map<std::string, Started, std::less<>> started;
  for (const auto& event : events) {
    if (const auto* start = std::get_if<protocol::events::SubagentStart>(&event)) {
      started[start->agent] = Started{start->task, start->title};
      continue;
    }
    const auto* end = std::get_if<protocol::events::SubagentEnd>(&event);
    // Only end events restore a run, so a start without an end restores nothing.
    if (!end) continue;
    auto known = started.find(end->agent);
    // Without its start record the id is all there is to show for the task.
    Started what = known != started.end() ? known->second : Started{end->agent, std::nullopt};
    std::optional<std::filesystem::path> transcript;
    if (end->session) transcript = child_transcript(home, *end->session);
    // Runs are restored in recorded order; a second end for the same id calls restore again.
    host.restore(end->agent, std::move(what.task), std::move(what.title), status_from_text(end->status),
                 std::move(transcript));
  }
}

void restore_recorded(SubagentHost& host, const paths::AbsPath& home,
                      const std::vector<protocol::SessionEventEnvelope>& envelopes) {
  // Copies each envelope's event so the event overload does the work.
  std::vector<protocol::SessionEvent> events;
  events.reserve(envelopes.size());
  for (const auto& envelope : envelopes) events.push_back(envelope.event);
  restore_recorded(host, home, events);
}

}  // namespace vesk::subagent
