// Rebuilding a conversation from a transcript: the resume path turns the
// events of rollout.jsonl (from the metadata's baseline on) back into the
// list of messages the session continues with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/message.hpp"
#include "protocol/session.hpp"

namespace vesk::core {

// Starts from the latest model_request carrying messages (or rewound carrying
// a history) and replays what followed: turn inputs, model and context
// messages, and tool results gathered into one tool message per run.
std::vector<protocol::Message> history_from_log(std::span<const protocol::SessionEvent> events);
std::vector<protocol::Message> history_from_log(std::span<const protocol::SessionEventEnvelope> envelopes);

// The history as history_from_log rebuilds it, and the number its next user
// message takes: the one the starting record names plus the user messages
// replayed after it. None when the record names none (lines written before
// it did) or there is no such record (the history then holds every user
// message).
struct RebuiltHistory {
  std::vector<protocol::Message> history;
  std::optional<std::uint64_t> next_user_turn;
};
RebuiltHistory rebuild_history(std::span<const protocol::SessionEventEnvelope> envelopes);
// The same from envelopes given up: their messages move into the history
// (the envelopes are left emptied), so a long reply is not held twice.
RebuiltHistory rebuild_history(std::vector<protocol::SessionEventEnvelope>&& envelopes);

}  // namespace vesk::core
