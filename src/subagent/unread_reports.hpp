// Keeping a report nobody took: when the host forgets a run whose report no
// tool collected (a reset, the end of the program), the report's end record
// goes into the transcript of the session that spawned it, so a resumed
// session still knows how the subagent ended. The host calls this.
#pragma once

#include <expected>

#include "core/rollout_error.hpp"
#include "core/session.hpp"
#include "protocol/ids.hpp"
#include "subagent/host.hpp"

namespace vesk::subagent {

// `parent` is the builder the host was given (its home and working directory
// place the parent's transcript); `turn` is the spawning turn's id.
std::expected<void, core::RolloutError> keep_in_parent(const core::SessionBuilder& parent,
                                                       const protocol::SessionId& session,
                                                       const protocol::TurnId& turn, const AgentReport& report);

}  // namespace vesk::subagent
