/*
 * Writes the end record of a report that no tool collected into the spawning session's rollout
 * file, next to any recorder that still holds it open.
 */
#include "subagent/unread_reports.hpp"

#include <filesystem>

#include "core/rollout.hpp"
#include "core/store.hpp"

namespace vesk::subagent {

std::expected<void, core::RolloutError> keep_in_parent(const core::SessionBuilder& parent,
                                                       const protocol::SessionId& session,
                                                       const protocol::TurnId& turn, const AgentReport& report) {
  // The builder's cwd is used if set, otherwise the configured workspace; together with home and
  // the session id it locates the parent's session directory.
  const paths::AbsPath cwd = parent.cwd ? *parent.cwd : parent.config->workspace;
  const auto dir = core::session_dir(parent.config->home, cwd, session);
  // The parent's own recorder may still hold the file.
  return core::append_beside_recorder(std::filesystem::path(dir.str()) / core::kRolloutFileName,
                                      end_event(turn, report));
}

}  // namespace vesk::subagent
