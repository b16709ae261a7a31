// Multi-producer, single-consumer channel between threads.
//
// `auto [tx, rx] = channel<T>();` is unbounded; `bounded_channel<T>(n)` holds
// at most n unread items and a send waits for room. Senders are copyable and the channel closes
// when the last one goes; the one Receiver blocks, polls or waits with a
// deadline and a CancelToken. Receiver::fd() lets an event loop poll() a
// channel together with a terminal, stdin or sockets.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/cancel_token.hpp"
#include "support/cancel_wait.hpp"

namespace vesk::support {

// Why a receive gave no item. `empty` only comes from try_recv.
enum class RecvError { empty, closed, timed_out, cancelled };

namespace channel_detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable space;  // bounded channels: a sender waits here for room
  std::size_t capacity = 0;       // 0: unbounded
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Created on first fd() call, so channels nobody polls cost no descriptor.
  int event_fd = -1;
  // Whether the eventfd counter is non-zero. Kept equal to "an item is pending
  // or the channel is closed" under `mu`, so poll() never spins on a stale
  // signal and never misses a pending item.
  bool signalled = false;
  // Rung after each send and when the last sender goes (Receiver::on_ready).
  std::shared_ptr<const std::function<void()>> ring;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (event_fd >= 0) ::close(event_fd);
  }

  bool closed() const { return senders == 0; }

  // Rings outside the lock: the hook may take locks of its own or start a thread.
  void ring_after(std::unique_lock<std::mutex>& lock) {
    auto hook = ring;
    lock.unlock();
    if (hook) (*hook)();
  }

  void sync_fd() {
    if (event_fd < 0) return;
    const bool want = !items.empty() || closed();
    if (want && !signalled) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
      signalled = true;
    } else if (!want && signalled) {
      std::uint64_t value = 0;
      [[maybe_unused]] auto n = ::read(event_fd, &value, sizeof value);
      signalled = false;
    }
  }
};

}  // namespace channel_detail

template <class T>
class Receiver;

// Copyable sending side. Sends from one sender arrive in the order they were made.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard guard(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, first waiting for room in a bounded channel that is
  // full. Fails, handing the value back, when the receiver is gone (or this
  // sender was moved from).
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::unique_lock lock(state_->mu);
      if (state_->capacity != 0) {
        state_->space.wait(lock, [&] {
          return !state_->receiver_alive || state_->items.size() < state_->capacity;
        });
      }
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->items.push_back(std::move(value));
      state_->sync_fd();
      state_->cv.notify_one();
      state_->ring_after(lock);
    }
    return {};
  }

  // True once nothing sent can be received any more, so a producer can stop early.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard guard(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::unique_lock lock(state_->mu);
      if (--state_->senders == 0) {
        state_->sync_fd();
        state_->cv.notify_all();
        state_->ring_after(lock);
      }
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// The one receiving side. Not for concurrent use from several threads.
template <class T>
class Receiver {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks for the next item; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    auto item = recv_until(time_point::max(), CancelToken());
    if (!item) return std::nullopt;
    return std::move(*item);
  }

  // The next item if one is pending, else `empty` or `closed`.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard guard(state_->mu);
    if (!state_->items.empty()) return pop_locked();
    return std::unexpected(state_->closed() ? RecvError::closed : RecvError::empty);
  }

  // Waits for the next item until `deadline` (time_point::max(): no deadline)
  // or until `cancel` fires. Cancellation wins over a pending item.
  std::expected<T, RecvError> recv_until(time_point deadline, const CancelToken& cancel) {
    auto& s = *state_;
    auto wake = wait_detail::wake_on_cancel(cancel, s.mu, s.cv);
    std::unique_lock lock(s.mu);
    switch (wait_detail::wait_until(s.cv, lock, deadline, cancel,
                                    [&] { return !s.items.empty() || s.closed(); })) {
      case wait_detail::Outcome::cancelled:
        return std::unexpected(RecvError::cancelled);
      case wait_detail::Outcome::timed_out:
        return std::unexpected(RecvError::timed_out);
      case wait_detail::Outcome::ready:
        break;
    }
    if (s.items.empty()) return std::unexpected(RecvError::closed);
    return pop_locked();
  }

  // Calls `ring` on the sending thread after every send and once when the
  // channel closes, so a consumer can start a thread when there is work
  // instead of keeping one blocked in recv. Items already queued are not
  // rung for: look with try_recv after setting it. An empty function
  // removes the hook; a ring already under way may still arrive.
  void on_ready(std::function<void()> ring) {
    auto hook = ring ? std::make_shared<const std::function<void()>>(std::move(ring)) : nullptr;
    std::lock_guard guard(state_->mu);
    state_->ring = std::move(hook);
  }

  // A descriptor that polls readable while an item is pending or the channel
  // is closed; read items with try_recv. Owned by the channel. -1 when the
  // system refused a new descriptor.
  int fd() const {
    std::lock_guard guard(state_->mu);
    if (state_->event_fd < 0) {
      state_->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      state_->signalled = false;
      state_->sync_fd();
    }
    return state_->event_fd;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  T pop_locked() {
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->sync_fd();
    if (state_->capacity != 0) state_->space.notify_one();
    return item;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->sync_fd();
    }
    // Senders waiting for room must learn that nobody will make any.
    state_->space.notify_all();
    state_.reset();
    // `dropped` is destroyed here, outside the lock: item destructors may be slow.
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// `capacity` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vesk::support
