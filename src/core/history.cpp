#include "core/history.hpp"

#include <type_traits>
#include <utility>

namespace vesk::core {

namespace ev = protocol::events;

namespace {

// The conversation a snapshot event carries, or null for any other event.
template <class Event>
auto snapshot_of(Event& event) -> decltype(&std::get_if<ev::ModelRequest>(&event)->messages) {
  if (auto* request = std::get_if<ev::ModelRequest>(&event); request && !request->messages.empty()) {
    return &request->messages;
  }
  if (auto* rewound = std::get_if<ev::Rewound>(&event); rewound && rewound->history) return &*rewound->history;
  return nullptr;
}

// A part of an event for the history: copied from a const event, moved out of
// one given up.
template <class T>
decltype(auto) part_of(T& value) {
  if constexpr (std::is_const_v<T>) {
    return (value);
  } else {
    return std::move(value);
  }
}

std::optional<std::uint64_t> numbering_of(const protocol::SessionEvent& event) {
  if (const auto* request = std::get_if<ev::ModelRequest>(&event)) return request->next_user_turn;
  if (const auto* rewound = std::get_if<ev::Rewound>(&event)) return rewound->next_user_turn;
  return std::nullopt;
}

// `event_at` gives each event as const, or as given up: every event is read
// at most once, so its messages can be moved into the history.
template <class Get>
RebuiltHistory rebuild(std::size_t count, Get event_at) {
  RebuiltHistory out;
  std::vector<protocol::Message>& history = out.history;
  std::size_t replay_from = 0;
  for (std::size_t i = count; i > 0; --i) {
    if (auto* snapshot = snapshot_of(event_at(i - 1))) {
      history = part_of(*snapshot);
      out.next_user_turn = numbering_of(event_at(i - 1));
      replay_from = i;
      break;
    }
  }

  std::vector<protocol::ContentBlock> pending;  // tool results waiting for their message
  auto add = [&](protocol::Message message) {
    if (out.next_user_turn && message.role == protocol::Role::user) ++*out.next_user_turn;
    history.push_back(std::move(message));
  };
  auto flush = [&] {
    if (pending.empty()) return;
    history.push_back(protocol::Message{protocol::Role::tool, std::move(pending)});
    pending.clear();
  };
  for (std::size_t i = replay_from; i < count; ++i) {
    auto& event = event_at(i);
    if (auto* e = std::get_if<ev::TurnStart>(&event)) {
      flush();
      add(part_of(e->input));
    } else if (auto* e = std::get_if<ev::ModelResponse>(&event)) {
      flush();
      add(part_of(e->message));
    } else if (auto* e = std::get_if<ev::ContextMessage>(&event)) {
      flush();
      add(part_of(e->message));
    } else if (auto* e = std::get_if<ev::ToolCallEnd>(&event)) {
      pending.emplace_back(part_of(e->result));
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

RebuiltHistory rebuild_history(std::vector<protocol::SessionEventEnvelope>&& envelopes) {
  return rebuild(envelopes.size(), [&](std::size_t i) -> protocol::SessionEvent& { return envelopes[i].event; });
}

}  // namespace vesk::core
