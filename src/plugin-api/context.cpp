/*
 * Implements fragment sorting and the mutex-guarded event queue that every copy of an
 * ExtensionContext shares.
 */
#include "plugin-api/context.hpp"

#include <algorithm>

namespace vesk::plugin_api {

void sort_fragments(std::vector<ContextFragment>& fragments) {
  // A stable sort keeps fragments with equal order and name in the order they were contributed.
  std::stable_sort(fragments.begin(), fragments.end(), [](const ContextFragment& a, const ContextFragment& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
}

// Both shared objects are created once here; copying the context copies the pointers, so the
// copies share events and state.
ExtensionContext::ExtensionContext(protocol::SessionId session, protocol::ThreadId thread)
    : session_id(std::move(session)),
      thread_id(std::move(thread)),
      pending_(std::make_shared<PendingEvents>()),
      state_(std::make_shared<TypeMap>()) {}

void ExtensionContext::record(protocol::SessionEvent event) const {
  std::lock_guard lock(pending_->mutex);
  pending_->events.push_back(std::move(event));
}

std::vector<protocol::SessionEvent> ExtensionContext::drain_events() const {
  std::lock_guard lock(pending_->mutex);
  // Swaps in an empty vector under the lock, so an event recorded after this call goes to the next
  // drain and is never lost or repeated.
  return std::exchange(pending_->events, {});
}

}  // namespace vesk::plugin_api
