#include "core/history.hpp"

#include <utility>

namespace vesk::core {

namespace ev = protocol::events;

namespace {

// The conversation a snapshot event carries, or null for any other event.
const std::vector<protocol::Message>* snapshot_of(const protocol::SessionEvent& event) {
  if (const auto* request = std::get_if<ev::ModelRequest>(&event); request && !request->messages.empty()) {
    return &request->messages;
  }
  if (const auto* rewound = std::get_if<ev::Rewound>(&event); rewound && rewound->history) return &*rewound->history;
  return nullptr;
}

template <class Get>
std::vector<protocol::Message> rebuild(std::size_t count, Get event_at) {
  std::vector<protocol::Message> history;
  std::size_t replay_from = 0;
  for (std::size_t i = count; i > 0; --i) {
    if (const auto* snapshot = snapshot_of(event_at(i - 1))) {
      history = *snapshot;
      replay_from = i;
      break;
    }
  }

  std::vector<protocol::ContentBlock> pending;  // tool results waiting for their message
  auto flush = [&] {
    if (pending.empty()) return;
    history.push_back(protocol::Message{protocol::Role::tool, std::move(pending)});
    pending.clear();
  };
  for (std::size_t i = replay_from; i < count; ++i) {
    const protocol::SessionEvent& event = event_at(i);
    if (const auto* e = std::get_if<ev::TurnStart>(&event)) {
      flush();
      history.push_back(e->input);
    } else if (const auto* e = std::get_if<ev::ModelResponse>(&event)) {
      flush();
      history.push_back(e->message);
    } else if (const auto* e = std::get_if<ev::ContextMessage>(&event)) {
      flush();
      history.push_back(e->message);
    } else if (const auto* e = std::get_if<ev::ToolCallEnd>(&event)) {
      pending.emplace_back(e->result);
    }
  }
  flush();
  return history;
}

}  // namespace

std::vector<protocol::Message> history_from_log(std::span<const protocol::SessionEvent> events) {
  return rebuild(events.size(), [&](std::size_t i) -> const protocol::SessionEvent& { return events[i]; });
}

std::vector<protocol::Message> history_from_log(std::span<const protocol::SessionEventEnvelope> envelopes) {
  return rebuild(envelopes.size(), [&](std::size_t i) -> const protocol::SessionEvent& { return envelopes[i].event; });
}

}  // namespace vesk::core
