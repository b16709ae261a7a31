// Broadcast: hands a registry's current list to every front end that
// subscribed, whole, each time it changes (the background commands, the
// subagents). A subscriber gets the list at once, then every later one in
// the order they were taken; one that went away is dropped at the next send.
//
//   support::Broadcast<std::vector<Item>> changes_;
//   auto rx = changes_.subscribe([&] { return list(); });
//   changes_.publish([&] { return list(); });  // after every change
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "support/channel.hpp"

namespace vesk::support {

template <class T>
class Broadcast {
 public:
  // `current()` is asked under the broadcast's lock: a list taken before a
  // change can then never go out after the list taken after it, and no
  // change falls between a new subscriber's first list and its registration.
  // So `current()` may take the registry's own lock, but no caller holds that
  // lock while publishing or subscribing.
  template <class Current>
  void publish(Current current) {
    std::lock_guard lock(mutex_);
    if (subscribers_.empty()) return;
    const T value = current();
    std::erase_if(subscribers_, [&](auto& sender) { return !sender.send(value).has_value(); });
  }

  template <class Current>
  Receiver<T> subscribe(Current current) {
    auto [tx, rx] = channel<T>();
    std::lock_guard lock(mutex_);
    (void)tx.send(current());
    subscribers_.push_back(std::move(tx));
    return std::move(rx);
  }

 private:
  std::mutex mutex_;
  std::vector<Sender<T>> subscribers_;
};

}  // namespace vesk::support
