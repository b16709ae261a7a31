// Listing a continued session's subagents again: the subagents its
// transcript records as ended come back into the host's list (finished, with
// their recorded transcripts where the child sessions are still stored), and
// new subagent ids are numbered past them. The resume command calls this
// once, before the interactive session starts.
#pragma once

#include <vector>

#include "paths/abs_path.hpp"
#include "protocol/session.hpp"
#include "subagent/host.hpp"

namespace vesk::subagent {

// `events` are the parent session's recorded events in log order; `home`
// holds the stored sessions the child transcripts are looked up in.
void restore_recorded(SubagentHost& host, const paths::AbsPath& home, const std::vector<protocol::SessionEvent>& events);

// The same from the envelopes the transcript reader gives.
void restore_recorded(SubagentHost& host, const paths::AbsPath& home,
                      const std::vector<protocol::SessionEventEnvelope>& envelopes);

// "completed", "timed_out", "cancelled"; any other text reads as failed.
AgentStatus status_from_text(std::string_view text);

}  // namespace vesk::subagent
