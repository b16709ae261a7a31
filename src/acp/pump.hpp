// The update pump: one per editor session, turning the session's
// conversation updates, in order, into `session/update` notifications and
// `session/request_permission` requests, and hands each turn's stop reason to
// the prompt waiting for it. What vesk itself tells the person (a server that
// failed to start, a turn without a snapshot) never joins the agent's text.
// It has a thread only while updates are queued (or a permission request
// waits for the client's answer). Also the replay of a stored session's
// history.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "acp/rpc_connection.hpp"
#include "acp/sessions.hpp"
#include "acp/shapes.hpp"
#include "conversation/conversation.hpp"
#include "protocol/message.hpp"
#include "support/cancel_token.hpp"
#include "support/channel.hpp"
#include "support/on_demand_worker.hpp"

namespace vesk::acp {

struct PumpInputs {
  Version version = Version::v1;
  std::string session_id;
  std::shared_ptr<Entry> entry;
  support::Receiver<conversation::Update> updates;
  support::Sender<protocol::StopReason> turn_ends;
  Connection* connection = nullptr;
  // Whether the editor presents the protocol's notices (version 2 always,
  // version 1 when it said so in `initialize`). Otherwise vesk's notices go
  // as agent messages of their own, and so the agent's text chunks carry
  // message ids too, which is how an editor tells where a message ends.
  bool notices = false;
  // What vesk tells the person before any update: told as notices are.
  std::vector<std::string> told_first = {};
  // Ends the pump between two updates (at the end of the connection).
  support::CancelToken stop;
};

// Starts the pump; it ends once the update stream is closed and drained, a
// notification cannot be sent, or `stop` fires. Each pass runs on a thread
// from `starter`. False when the first pass found no thread.
bool start_pump(PumpInputs inputs, support::OnDemandWorker::Starter starter);

// Sends the user and assistant texts of `history` as notifications; false
// when one could not be sent (nothing after it is sent).
bool replay(Connection& connection, Version version, const std::string& session_id,
            const std::vector<protocol::Message>& history);

}  // namespace vesk::acp
