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

std::optional<std::uint64_t> numbering_of(const protocol::SessionEvent& event) {
  if (const auto* request = std::get_if<ev::ModelRequest>(&event)) return request->next_user_turn;
  if (const auto* rewound = std::get_if<ev::Rewound>(&event)) return rewound->next_user_turn;
  return std::nullopt;
}

template <class Get>
RebuiltHistory rebuild(std::size_t count, Get event_at) {
  RebuiltHistory out;
  std::vector<protocol::Message>& history = out.history;
  std::size_t replay_from = 0;
  for (std::size_t i = count; i > 0; --i) {
    if (const auto* snapshot = snapshot_of(event_at(i - 1))) {
      history = *snapshot;
      out.next_user_turn = numbering_of(event_at(i - 1));
      replay_from = i;
      break;
    }
  }

  std::vector<protocol::ContentBlock> pending;  // tool results waiting for their message
  auto add = [&](const protocol::Message& message) {
    if (out.next_user_turn && message.role == protocol::Role::user) ++*out.next_user_turn;
    history.push_back(message);
  };
  auto flush = [&] {
    if (pending.empty()) return;
    history.push_back(protocol::Message{protocol::Role::tool, std::move(pending)});
    pending.clear();
  };
  for (std::size_t i = replay_from; i < count; ++i) {
    const protocol::SessionEvent& event = event_at(i);
    if (const auto* e = std::get_if<ev::TurnStart>(&event)) {
      flush();
      add(e->input);
    } else if (const auto* e = std::get_if<ev::ModelResponse>(&event)) {
      flush();
      add(e->message);
    } else if (const auto* e = std::get_if<ev::ContextMessage>(&event)) {
      flush();
      add(e->message);
    } else if (const auto* e = std::get_if<ev::ToolCallEnd>(&event)) {
      pending.emplace_back(e->result);
    }
  }
  flush();
  return out;
}

}  // namespace

std::vector<protocol::Message> history_from_log(std::span<const protocol::SessionEvent> events) {
  return rebuild(events.size(), [&](std::size_t i) -> const protocol::SessionEvent& { return events[i]; }).history;
}

std::vector<protocol::Message> history_from_log(std::span<const protocol::SessionEventEnvelope> envelopes) {
  return rebuild_history(envelopes).history;
}

RebuiltHistory rebuild_history(std::span<const protocol::SessionEventEnvelope> envelopes) {
  return rebuild(envelopes.size(), [&](std::size_t i) -> const protocol::SessionEvent& { return envelopes[i].event; });
}

}  // namespace vesk::core
