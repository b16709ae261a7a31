// A single answer handed from one thread to another, such as an approval.
//
// `auto [tx, rx] = oneshot<T>();` The sender sends at most once; the receiver
// waits (optionally with a deadline and a CancelToken) and gets the value, or
// learns with RecvError::closed that the sender was dropped without sending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/cancel_token.hpp"
#include "support/channel.hpp"

namespace vesk::support {

namespace one_shot_detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
};

}  // namespace one_shot_detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  ~OneShotSender() { finish(); }

  // Delivers `value`. Fails, handing it back, when the receiver is gone or a
  // value was already sent through this handle.
  std::expected<void, T> send(T value) {
    if (!state_) return std::expected<void, T>(std::unexpect, std::move(value));
    auto state = std::move(state_);
    bool delivered = false;
    {
      std::lock_guard guard(state->mu);
      state->sender_done = true;
      if (state->receiver_alive) {
        state->value.emplace(std::move(value));
        delivered = true;
      }
    }
    state->cv.notify_all();
    if (!delivered) return std::expected<void, T>(std::unexpect, std::move(value));
    return {};
  }

  // True once the receiver is gone, so whoever computes the answer can stop.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard guard(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<one_shot_detail::State<T>> state)
      : state_(std::move(state)) {}

  // Dropped without sending: the receiver learns that no value will come.
  void finish() {
    if (!state_) return;
    auto state = std::move(state_);
    {
      std::lock_guard guard(state->mu);
      state->sender_done = true;
    }
    state->cv.notify_all();
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

// Not for concurrent use from several threads.
template <class T>
class OneShotReceiver {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard guard(state_->mu);
    state_->receiver_alive = false;
    dropped.swap(state_->value);
  }

  // Blocks for the value; `closed` when the sender went without sending or
  // the value was already taken.
  std::expected<T, RecvError> recv() { return recv_until(time_point::max(), CancelToken()); }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard guard(state_->mu);
    if (state_->value) return take_locked();
    return std::unexpected(state_->sender_done ? RecvError::closed : RecvError::empty);
  }

  // Waits until `deadline` (time_point::max(): no deadline) or until `cancel` fires.
  std::expected<T, RecvError> recv_until(time_point deadline, const CancelToken& cancel) {
    auto& s = *state_;
    auto wake = wait_detail::wake_on_cancel(cancel, s.mu, s.cv);
    std::unique_lock lock(s.mu);
    switch (wait_detail::wait_until(s.cv, lock, deadline, cancel, [&] { return s.sender_done; })) {
      case wait_detail::Outcome::cancelled:
        return std::unexpected(RecvError::cancelled);
      case wait_detail::Outcome::timed_out:
        return std::unexpected(RecvError::timed_out);
      case wait_detail::Outcome::ready:
        break;
    }
    if (!s.value) return std::unexpected(RecvError::closed);
    return take_locked();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::State<T>> state)
      : state_(std::move(state)) {}

  T take_locked() {
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<one_shot_detail::State<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vesk::support
