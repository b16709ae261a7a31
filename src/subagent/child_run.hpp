// Running one subagent's child session: the run waits (fairly, and giving up
// when it is stopped or its parent's turn is cancelled) for a permit, opens
// the child from a copy of the parent's builder, runs one turn of the task
// as the user message under the time budget, and says how it ended. The
// host calls this on the run's own thread and keeps what the hooks report.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "config-types/limits.hpp"
#include "core/session.hpp"
#include "protocol/ids.hpp"
#include "subagent/fair_permits.hpp"
#include "subagent/host.hpp"
#include "subagent/run.hpp"
#include "support/cancel_token.hpp"

namespace vesk::subagent {

// What the host learns while the child runs; called on the run's threads.
struct ChildHooks {
  std::function<void(const protocol::SessionId&)> opened;      // the child's session exists
  std::function<void(const std::filesystem::path&)> recorded;  // where its transcript is
  std::function<void(std::uint64_t)> tokens;                   // input tokens so far
};

// The report of the run; the error is why there is none (the child's session
// threw, or its update pump could not start), which the host calls lost.
std::expected<AgentReport, std::string> run_child(Run& run, core::SessionBuilder builder,
                                                  const support::CancelToken& cancel, FairPermits& permits,
                                                  const config_types::SubagentLimits& limits, const ChildHooks& hooks);

}  // namespace vesk::subagent
