#include "support/deadline.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "support/thread_start.hpp"

namespace vesk::support {

namespace {
enum class Cause : std::uint8_t { none, parent, time };
}  // namespace

struct Deadline::State {
  CancelSource source;
  std::atomic<Cause> cause{Cause::none};

  // The first cause is the one recorded, and it is recorded before the token
  // fires, so a waiter woken by the token reads it.
  void fire(Cause why) {
    Cause expected = Cause::none;
    if (cause.compare_exchange_strong(expected, why)) source.cancel();
  }
};

namespace {

using time_point = Deadline::time_point;

// The one timer thread and the moments it waits for, earliest first.
class Timer {
 public:
  static Timer& instance() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static Timer* timer = new Timer();
    return *timer;
  }

  std::expected<std::uint64_t, std::string> add(time_point at, std::shared_ptr<Deadline::State> state) {
    std::lock_guard lock(mutex_);
    if (!running_) {
      auto thread = start_thread("vesk-deadline", [this] { loop(); });
      if (!thread) return std::unexpected(thread.error());
      thread->detach();
      running_ = true;
    }
    const std::uint64_t entry = ++last_entry_;
    const bool earliest = due_.empty() || at < due_.begin()->first.first;
    due_.emplace(std::pair{at, entry}, std::move(state));
    if (earliest) wake_.notify_one();
    return entry;
  }

  void remove(time_point at, std::uint64_t entry) {
    std::shared_ptr<Deadline::State> gone;  // let go after the lock
    std::lock_guard lock(mutex_);
    if (auto it = due_.find(std::pair{at, entry}); it != due_.end()) {
      gone = std::move(it->second);
      due_.erase(it);
    }
  }

 private:
  Timer() = default;

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      // A copy: the wait lets go of the lock, and the entry may be removed
      // (its moment freed) before the wait reads the moment again.
      const time_point next = first->first.first;
      if (std::chrono::steady_clock::now() < next) {
        wake_.wait_until(lock, next);
        continue;
      }
      auto state = std::move(first->second);
      due_.erase(first);
      // Fired without the lock: the token's callbacks may start or drop
      // other deadlines.
      lock.unlock();
      state->fire(Cause::time);
      state.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::uint64_t last_entry_ = 0;
  std::map<std::pair<time_point, std::uint64_t>, std::shared_ptr<Deadline::State>> due_;
};

}  // namespace

std::expected<Deadline, std::string> Deadline::start(time_point at, const CancelToken& parent) {
  auto state = std::make_shared<State>();
  Deadline deadline(state, at);
  if (parent.can_be_cancelled()) {
    // The state, not the Deadline: a Deadline moves.
    deadline.parent_ = parent.on_cancel([state] { state->fire(Cause::parent); });
  }
  if (at == time_point::max() || state->source.cancelled()) return deadline;
  if (std::chrono::steady_clock::now() >= at) {
    state->fire(Cause::time);
    return deadline;
  }
  auto entry = Timer::instance().add(at, state);
  if (!entry) return std::unexpected(std::move(entry.error()));
  deadline.entry_ = *entry;
  return deadline;
}

std::expected<Deadline, std::string> Deadline::start(const std::shared_ptr<Clock>& clock, time_point at,
                                                     const CancelToken& parent) {
  if (clock->is_steady_clock()) return start(at, parent);
  auto deadline = start(time_point::max(), parent);
  if (!deadline || at == time_point::max() || deadline->state_->source.cancelled()) return deadline;
  auto watcher = start_stoppable_thread("vesk-deadline", [clock, at, state = deadline->state_](std::stop_token stop) {
    // Wakes when dropped (the stop) or when the parent fired first.
    CancelSource wake;
    std::stop_callback on_stop(stop, [&wake] { wake.cancel(); });
    auto on_fired = state->source.token().on_cancel([&wake] { wake.cancel(); });
    if (clock->sleep_until(at, wake.token())) state->fire(Cause::time);
  });
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  deadline->watcher_ = std::move(*watcher);
  return deadline;
}

Deadline::Deadline(std::shared_ptr<State> state, time_point at) : state_(std::move(state)), at_(at) {}

Deadline::Deadline(Deadline&& other) noexcept
    : state_(std::move(other.state_)), at_(other.at_), entry_(std::exchange(other.entry_, 0)),
      parent_(std::move(other.parent_)), watcher_(std::move(other.watcher_)) {}

Deadline& Deadline::operator=(Deadline&& other) noexcept {
  if (this != &other) {
    withdraw();
    state_ = std::move(other.state_);
    at_ = other.at_;
    entry_ = std::exchange(other.entry_, 0);
    parent_ = std::move(other.parent_);
    watcher_ = std::move(other.watcher_);
  }
  return *this;
}

Deadline::~Deadline() { withdraw(); }

void Deadline::withdraw() {
  parent_ = CancelCallback();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  if (entry_ != 0) Timer::instance().remove(at_, std::exchange(entry_, 0));
}

CancelToken Deadline::token() const { return state_->source.token(); }

bool Deadline::passed() const { return state_->cause.load() == Cause::time; }

}  // namespace vesk::support
