#include "provider-api/request.hpp"

#include <atomic>

namespace vesk::provider_api {

MessageList::MessageList(List messages) : list_(std::make_shared<List>(std::move(messages))) {}

const MessageList::List& MessageList::list() const {
  static const List kEmpty;
  return list_ ? *list_ : kEmpty;
}

void MessageList::push_back(protocol::Message message) {
  if (!list_) {
    list_ = std::make_shared<List>();
  } else if (list_.use_count() != 1) {
    list_ = std::make_shared<List>(*list_);
  } else {
    // The last other holder may have let go on another thread just now: its
    // reads of the list happen before this change.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  list_->push_back(std::move(message));
}

}  // namespace vesk::provider_api
