/*
 * wake() sets running_ under the mutex and hands a pass loop to the starter; run() repeats drain
 * until a pass ends with again_ unset. running_ and again_ are the only shared state, read and
 * written under mutex_.
 */
#include "support/on_demand_worker.hpp"

#include <utility>

#include "support/thread_start.hpp"

namespace vesk::support {

namespace {

// Default starter: starts a named thread and detaches it, false when start_thread yields none.
OnDemandWorker::Starter detached(std::string name) {
  return [name = std::move(name)](std::function<void()> body) {
    auto thread = start_thread(name, std::move(body));
    if (!thread) return false;
    thread->detach();
    return true;
  };
}

}  // namespace

OnDemandWorker::OnDemandWorker(std::string name, std::function<void()> drain, Starter starter)
    : name_(std::move(name)), drain_(std::move(drain)), starter_(starter ? std::move(starter) : detached(name_)) {}

std::shared_ptr<OnDemandWorker> OnDemandWorker::make(std::string name, std::function<void()> drain,
                                                     Starter starter) {
  return std::make_shared<OnDemandWorker>(std::move(name), std::move(drain), std::move(starter));
}

bool OnDemandWorker::wake() {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      again_ = true;
      return true;
    }
    running_ = true;
    again_ = false;
  }
  // The thread holds the worker, so it outlives every pass it runs.
  if (starter_([self = shared_from_this()] { self->run(); })) return true;
  // The start failed, so running_ is cleared and the next wake tries again.
  std::lock_guard lock(mutex_);
  running_ = false;
  return false;
}

void OnDemandWorker::run() {
  for (;;) {
    drain_();
    std::lock_guard lock(mutex_);
    // Checked under the lock after each pass: a wake during it set again_, so another pass runs;
    // otherwise running_ clears here, so a later wake starts a new thread.
    if (!again_) {
      running_ = false;
      return;
    }
    again_ = false;
  }
}

bool OnDemandWorker::idle() const {
  std::lock_guard lock(mutex_);
  return !running_;
}

}  // namespace vesk::support
