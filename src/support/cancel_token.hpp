// Cooperative cancellation shared by every blocking wait in vesk.
//
// A CancelSource belongs to whoever may cancel (a turn, a session); it hands
// out CancelTokens to whatever does the waiting (an HTTP transfer, a child
// process, a retry sleep). A waiter registers an on_cancel callback that wakes
// it: the callback runs at once if the token is already cancelled, otherwise
// on the thread that calls cancel(). Dropping the returned CancelCallback
// unregisters it and waits for a callback already running to finish.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

namespace vesk::support {

class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(std::stop_token token, std::function<void()> fn)
      : callback_(std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token),
                                                                              std::move(fn))) {}

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken() = default;
  explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}

  bool cancelled() const noexcept { return token_.stop_requested(); }
  // False for a token made without a source: waiting on it never ends early.
  bool can_be_cancelled() const noexcept { return token_.stop_possible(); }

  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const {
    return CancelCallback(token_, std::move(fn));
  }

  const std::stop_token& stop_token() const noexcept { return token_; }

 private:
  std::stop_token token_;
};

class CancelSource {
 public:
  CancelToken token() const noexcept { return CancelToken(source_.get_token()); }
  // Returns true for the call that did the cancelling, false if it was already done.
  bool cancel() noexcept { return source_.request_stop(); }
  bool cancelled() const noexcept { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

}  // namespace vesk::support
