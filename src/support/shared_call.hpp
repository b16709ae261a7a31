// A call that many threads may make at once for the same key, made once:
// those that ask while it runs wait for it and take its result, and the
// next to ask once it has ended makes it afresh. Nothing is kept after.
//
//   static SharedCall<std::string, Listing> listings;
//   Listing listed = listings.call(route, [&] { return fetch(route); });
//
// For a slow answer many ask for together (sessions an editor opens at once
// listing the same vendor's models): each would otherwise hold a connection
// of its own for as long as the answer takes.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <mutex>

namespace vesk::support {

template <typename Key, typename Value>
class SharedCall {
 public:
  // `make` runs on the caller's thread when no call for `key` runs; it must
  // not throw. Every caller gets a copy of the one result. `joined`, when
  // given, runs on the thread of a caller that takes a running call's result,
  // before it waits for it.
  Value call(const Key& key, const std::function<Value()>& make, const std::function<void()>& joined = {}) {
    std::promise<Value> promise;
    std::shared_future<Value> running_call;
    {
      std::lock_guard lock(mutex_);
      auto [running, first] = running_.try_emplace(key);
      if (first) running->second = promise.get_future().share();
      else running_call = running->second;
    }
    if (running_call.valid()) {
      if (joined) joined();
      return running_call.get();
    }
    Value made = make();
    {
      // Gone from the table before it is told: whoever asks next makes it anew.
      std::lock_guard lock(mutex_);
      running_.erase(key);
    }
    promise.set_value(made);
    return made;
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::shared_future<Value>> running_;
};

}  // namespace vesk::support
