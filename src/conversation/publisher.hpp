// The update publisher: merges what a running session produces for its front
// end into the conversation's one update stream. Turn updates go first, then
// permission requests, then the subagent and task lists; it sleeps in poll()
// while nothing is ready and ends once the turn updates close (the session
// and every builder are gone) or the front end drops its receiver.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "conversation/approvals.hpp"
#include "conversation/conversation.hpp"
#include "core/session.hpp"
#include "support/channel.hpp"

namespace vesk::conversation {

struct PublisherInputs {
  support::Receiver<core::TurnUpdate> turn_updates;
  support::Receiver<Pending> pending;
  std::optional<support::Receiver<std::vector<SubagentView>>> subagents;
  std::optional<support::Receiver<std::vector<TaskView>>> tasks;
  support::Sender<Update> updates;
  // The table the requests come from. A request it no longer waits on (its
  // turn was cancelled while the request sat in the queue) is not passed on:
  // it would reach the front end after its turn had ended.
  std::shared_ptr<Approvals> approvals = nullptr;
};

// The update a turn update becomes.
Update translate(core::TurnUpdate update);

// Starts publishing; `ended` is called once, on a thread of the publisher's,
// after it has ended for good and let go of its inputs.
void start_publishing(PublisherInputs inputs, std::function<void()> ended);

// Publishes until the publisher has ended.
void publish(PublisherInputs inputs);

}  // namespace vesk::conversation
