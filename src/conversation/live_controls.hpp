// The live controls of one core session (its canceller and switches) and the
// state that a conversation handle shares with its session task: the hooks a
// front end installs, the approvals table, and the controls of whichever
// session is current. The session task swaps the controls when it replaces
// the session; the handle's operations read them. Each member has its own
// lock, held for one copy or swap only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "conversation/approvals.hpp"
#include "conversation/conversation.hpp"
#include "core/switches.hpp"
#include "core/turn_cancel.hpp"
#include "support/channel.hpp"

namespace vesk::core {
class Session;
}

namespace vesk::conversation {

// A value behind its own lock.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = {}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
  }  // the old value goes outside the lock

 private:
  mutable std::mutex mutex_;
  T value_;
};

struct Switches {
  std::function<void()> canceller;
  // The same cancel state, for reserving a prompt's turn ahead of it.
  std::shared_ptr<core::TurnCancel> turns;
  std::shared_ptr<core::ApprovalSwitch> approval;
  std::shared_ptr<core::SessionModeSwitch> mode;
  std::shared_ptr<core::EffortSwitch> effort;
  std::shared_ptr<core::ServiceTierSwitch> tier;
  std::shared_ptr<core::ModelSwitch> model;
};

// For a session just built: its controls, with its mode back to the default,
// announced as SessionModeChanged(default) then SessionReset.
Switches start_over(core::Session& session, support::Sender<Update>& updates);

// The controls of `session` as they are.
Switches switches_of(const core::Session& session);

struct SharedState {
  explicit SharedState(std::shared_ptr<Approvals> table, Switches first)
      : approvals(std::move(table)),
        canceller(std::move(first.canceller)),
        turns(std::move(first.turns)),
        approval(std::move(first.approval)),
        effort(std::move(first.effort)),
        tier(std::move(first.tier)),
        model(std::move(first.model)),
        mode(std::move(first.mode)) {}

  // Points the handle at a new session: the old session's pending requests
  // end as denials, the subagent hook forgets its subagents, then the
  // controls are swapped one at a time.
  void adopt(Switches next);

  Guarded<std::shared_ptr<TaskPreviews>> previews;
  Guarded<std::shared_ptr<SubagentTranscripts>> transcripts;
  std::shared_ptr<Approvals> approvals;
  Guarded<std::function<void()>> canceller;
  Guarded<std::shared_ptr<core::TurnCancel>> turns;
  Guarded<std::shared_ptr<core::ApprovalSwitch>> approval;
  Guarded<std::shared_ptr<core::EffortSwitch>> effort;
  Guarded<std::shared_ptr<core::ServiceTierSwitch>> tier;
  Guarded<std::shared_ptr<core::ModelSwitch>> model;
  Guarded<std::shared_ptr<core::SessionModeSwitch>> mode;
};

}  // namespace vesk::conversation
