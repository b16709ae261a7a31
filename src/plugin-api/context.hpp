// The per-turn context handed to every extension call, and the named pieces of
// text that extensions add to the model's context.
//
// A context names the session, this run of it (the thread) and the turn, and
// collects the session events extensions want written to the transcript; the
// core drains them in recording order. Copies share the pending events and the
// per-turn state, so a tool may keep a copy and record events while it runs.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "protocol/ids.hpp"
#include "protocol/session.hpp"
#include "support/cancel_token.hpp"

namespace vesk::plugin_api {

// One named piece of text for the model. Pieces are laid out by `order`
// (lower first), then by `name` byte by byte, keeping contribution order for
// equal pairs.
struct ContextFragment {
  std::string name;
  std::string text;
  std::int32_t order = 0;

  friend bool operator==(const ContextFragment&, const ContextFragment&) = default;
};

// Sorts fragments stably by order, then name.
void sort_fragments(std::vector<ContextFragment>& fragments);

// A store for extensions' own per-turn values, one per type.
class TypeMap {
 public:
  template <typename T>
  void insert(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }

  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> values_;
};

class ExtensionContext {
 public:
  ExtensionContext(protocol::SessionId session_id, protocol::ThreadId thread_id);

  // Appends an event for the transcript. Safe from any thread of the turn.
  void record(protocol::SessionEvent event) const;
  // Takes every pending event, in recording order, leaving none.
  std::vector<protocol::SessionEvent> drain_events() const;

  TypeMap& state() const { return *state_; }

  protocol::SessionId session_id;
  protocol::ThreadId thread_id;
  // Set by whoever creates the turn, before any contributor sees the context;
  // absent in a context made outside a turn.
  std::optional<protocol::TurnId> turn_id;
  // The turn's cancellation. Contributors that block (a reviewer waiting for a
  // person, a hook's command) stop waiting when it fires.
  support::CancelToken cancel;
  // Shows the person a notice in the turn's front end; empty outside a turn.
  std::function<void(std::string)> notify_person = {};

  // Set while a tool call's snapshot of the working tree is being taken:
  // waits until the snapshot holds the tree, false when `cancel` fired
  // first. A contributor calls it before it starts anything that can write
  // files (a hook's command), so the snapshot is the tree before that too.
  // Empty when there is nothing to wait for. For use during the call, on the
  // thread that handed it the call.
  std::function<bool()> snapshot_staged = {};

  void tell_person(std::string text) const {
    if (notify_person) notify_person(std::move(text));
  }
  bool snapshot_ready() const { return !snapshot_staged || snapshot_staged(); }

 private:
  struct PendingEvents {
    std::mutex mutex;
    std::vector<protocol::SessionEvent> events;
  };
  std::shared_ptr<PendingEvents> pending_;
  std::shared_ptr<TypeMap> state_;
};

}  // namespace vesk::plugin_api
