/*
 * Reads the live controls off a core session and moves them into the state a conversation handle
 * shares with its session task. start_over sets a just-built session's mode to the default and
 * announces it. adopt first ends the old session's pending requests and clears the subagent hook,
 * then replaces each control.
 */
#include "conversation/live_controls.hpp"

#include "core/session.hpp"

namespace vesk::conversation {

Switches switches_of(const core::Session& session) {
  return Switches{session.canceller(),       session.turn_cancel(),       session.approval_policy(),
                  session.session_mode(),    session.reasoning_effort(), session.service_tier(),
                  session.model()};
}

Switches start_over(core::Session& session, support::Sender<Update>& updates) {
  Switches switches = switches_of(session);
  // The switch is set before either update goes out, so a front end that reacts to SessionReset
  // finds the default mode already in place.
  switches.mode->set(SessionMode::default_mode);
  (void)updates.send(Update{Update::SessionModeChanged{SessionMode::default_mode}});
  (void)updates.send(Update{Update::SessionReset{}});
  return switches;
}

void SharedState::adopt(Switches next) {
  approvals->withdraw_all();
  if (auto hook = transcripts.get()) hook->reset();
  canceller.set(std::move(next.canceller));
  turns.set(std::move(next.turns));
  approval.set(std::move(next.approval));
  effort.set(std::move(next.effort));
  tier.set(std::move(next.tier));
  model.set(std::move(next.model));
  mode.set(std::move(next.mode));
}

}  // namespace vesk::conversation
