// Switching the model, the provider, the reasoning effort and the approval
// policy while the interface runs. Each switch lands in three places: the
// App (what the status line shows), the running conversation, and
// <home>/config.toml, so the next start begins where the person left off.
// Failing to write the file is only logged; the switch stands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config-types/vocabulary.hpp"
#include "protocol/reasoning.hpp"
#include "tui/app.hpp"

namespace vesk::tui {

// The efforts the current model lists; empty when the catalogue does not know it.
std::vector<protocol::ReasoningEffort> offered_efforts(const App& app);

// Refused with an error cell when the catalogue is known and lacks `id`.
void set_model_aloud(App& app, const std::string& id);
// Restarts at once on a session nothing was sent in yet; otherwise the
// provider takes over at the next session.
void set_provider_aloud(App& app, const std::string& name);
void set_approval_policy_aloud(App& app, config_types::ApprovalPolicy policy);
void set_reasoning_effort_aloud(App& app, std::optional<protocol::ReasoningEffort> effort);
// Shift+Tab: on_request → accept_edits → auto → never → plan mode → on_request.
void cycle_session_rung(App& app);

}  // namespace vesk::tui
