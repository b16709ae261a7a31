/*
 * Applies mid-run changes of model, provider, approval policy and reasoning effort. Unknown names
 * are refused with an error cell. Any other change is mirrored into the App, the running
 * conversation and, through persist_override, the config file. A provider switch restarts an
 * unused, idle conversation at once. Otherwise the App's provider and model drift from
 * session_provider and session_model until a switch back or a new session, and set_model_aloud
 * tells the conversation only while the two agree.
 */
#include "tui/switches.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/json_node.hpp"
#include "support/logging.hpp"
#include "tui/provider_persist.hpp"
#include "tui/session_control.hpp"

namespace vesk::tui {
namespace {

using config_types::ApprovalPolicy;

// Skipped without a home directory; a failed write is only logged, and the switch already made
// stands.
void persist_override(const App& app, const std::function<void(config::ConfigFile&)>& change) {
  if (!app.home) return;
  if (auto saved = persist_config_change(*app.home, change); !saved) {
    support::logging::logger("vesk_tui::app")
        ->warn("could not persist the switch to config.toml error={}", saved.error().message());
  }
}

bool has_pending_loops(const App& app) {
  return app.schedules && !app.schedules->is_empty();
}

// Back from a deferred switch to the provider the conversation never left:
// its model is the one shown and saved again.
void return_to_session_provider(App& app) {
  // Requires session_provider to hold a value; set_provider_aloud calls this only when it equals
  // the requested name.
  const std::string& name = *app.session_provider;
  app.provider = name;
  app.model = app.session_model;
  app.models = app.catalog ? app.catalog->stored(name) : std::vector<provider_api::ModelInfo>{};
  persist_override(app, [&](config::ConfigFile& file) {
    file.provider = name;
    file.model = app.model.empty() ? std::nullopt : std::optional<std::string>(app.model);
  });
  std::string text = fmt::format("provider is back to {}, the one this conversation is on", name);
  if (!app.model.empty()) text += fmt::format(", with model {}", app.model);
  app.transcript.push(Cell::info(std::move(text)));
}

}  // namespace

std::vector<protocol::ReasoningEffort> offered_efforts(const App& app) {
  // An id absent from the stored list, or an empty list, yields no efforts, which callers read as
  // unknown.
  auto it = std::find_if(app.models.begin(), app.models.end(), [&](const auto& m) { return m.id == app.model; });
  return it == app.models.end() ? std::vector<protocol::ReasoningEffort>{} : it->reasoning_efforts;
}

void set_model_aloud(App& app, const std::string& id) {
  // An empty model list means the catalogue is unknown, so any id is accepted.
  if (!app.models.empty() &&
      std::none_of(app.models.begin(), app.models.end(), [&](const auto& m) { return m.id == id; })) {
    app.transcript.push(
        Cell::error(fmt::format("no model {} on this provider — /model lists them", support::json::debug_quoted(id))));
    return;
  }
  app.model = id;
  // True when both provider fields match or both are unset. During a deferred provider switch the
  // id belongs to the new provider, so the running conversation must not receive it.
  const bool tell = app.provider ? app.session_provider == app.provider : !app.session_provider.has_value();
  if (tell) app.conversation->set_model(id);
  if (app.provider) {
    app.remember_model(*app.provider, id);
    persist_override(app, [&](config::ConfigFile& file) {
      file.provider = *app.provider;
      file.model = id;
    });
  }
  const auto effort = app.effort;
  const auto offered = offered_efforts(app);
  // An effort is dropped only when the model lists efforts without it; an unknown list keeps it.
  if (effort && !offered.empty() && std::find(offered.begin(), offered.end(), *effort) == offered.end()) {
    app.effort.reset();
    app.conversation->set_reasoning_effort(std::nullopt);
    app.transcript.push(Cell::info(fmt::format("{} does not take {} — reasoning effort is back to the model's default",
                                               id, protocol::word(*effort))));
  }
}

void set_provider_aloud(App& app, const std::string& name) {
  if (!app.providers.empty() &&
      std::none_of(app.providers.begin(), app.providers.end(), [&](const auto& p) { return p.route == name; })) {
    app.transcript.push(Cell::error(
        fmt::format("no provider {} on this build — /provider lists them", support::json::debug_quoted(name))));
    return;
  }
  if (app.provider == name) {
    app.transcript.push(Cell::info(fmt::format("already on provider {}", name)));
    return;
  }
  // Restarting is chosen only if nothing was sent, no turn runs and no scheduled loop waits; every
  // other case defers.
  if (!app.used && app.run_state == RunState::idle && !has_pending_loops(app)) {
    // The App and the file follow when the conversation reports the switch.
    start_session_on(app, name, std::nullopt);
    return;
  }
  if (app.session_provider == name) {
    return_to_session_provider(app);
    return;
  }
  // The model shown is the conversation's only while the provider is its
  // own; a later switch away from another deferred one must not take that.
  if (app.provider == app.session_provider) app.session_model = app.model;
  // Example: on session provider A with model m1, a switch to B stores m1; a later switch to C
  // leaves it, so returning to A restores m1.
  app.provider = name;
  app.model.clear();
  app.models = app.catalog ? app.catalog->stored(name) : std::vector<provider_api::ModelInfo>{};
  persist_override(app, [&](config::ConfigFile& file) {
    file.provider = name;
    file.model.reset();
  });
  std::string text = fmt::format("provider is now {}", name);
  if (app.session_provider) {
    text += fmt::format(" — this conversation stays on {}; /new or a restart starts one on {}", *app.session_provider,
                        name);
  }
  text += ".\nThe model is unset, since an id from the old provider need not exist on this one.";
  if (!app.models.empty()) text += " /model lists what it serves.";
  app.transcript.push(Cell::info(std::move(text)));
}

void set_approval_policy_aloud(App& app, ApprovalPolicy policy) {
  app.approval_policy = policy;
  app.conversation->set_approval_policy(policy);
  persist_override(app, [&](config::ConfigFile& file) { file.approval_policy = policy; });
}

void set_reasoning_effort_aloud(App& app, std::optional<protocol::ReasoningEffort> effort) {
  app.effort = effort;
  app.conversation->set_reasoning_effort(effort);
  persist_override(app, [&](config::ConfigFile& file) {
    // The file holds the effort's word, or no key when it is cleared to the model's default.
    file.reasoning_effort = effort ? std::optional<std::string>(protocol::word(*effort)) : std::nullopt;
  });
}

void cycle_session_rung(App& app) {
  // Starts at on_request so both leaving plan mode and entering it from never land on that policy;
  // on_failure advances like auto_.
  auto next = ApprovalPolicy::on_request;
  if (app.plan_mode) {
    app.conversation->set_session_mode(conversation::SessionMode::default_mode);
  } else {
    switch (app.approval_policy) {
      case ApprovalPolicy::on_request: next = ApprovalPolicy::accept_edits; break;
      case ApprovalPolicy::accept_edits: next = ApprovalPolicy::auto_; break;
      case ApprovalPolicy::auto_:
      case ApprovalPolicy::on_failure: next = ApprovalPolicy::never; break;
      case ApprovalPolicy::never:
        app.conversation->set_session_mode(conversation::SessionMode::plan);
        break;
    }
  }
  set_approval_policy_aloud(app, next);
}

}  // namespace vesk::tui
