// The first-run dialogue: when no user configuration exists and the
// interactive interface is about to start on a terminal, it asks how to
// authenticate (API key, vendor sign-in or a local server), stores a pasted
// key in the credential store, asks for a model and an effort and writes
// config.toml. The dispatcher calls maybe_run once, after the first build.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/composed.hpp"
#include "cli/error.hpp"
#include "cli/first_run_terminal.hpp"
#include "config-types/provider_declaration.hpp"
#include "config/config.hpp"

namespace vesk::cli::first_run {

enum class Outcome {
  unchanged,          // nothing asked or nothing changed: go on
  provider_declared,  // the configuration now declares a provider: compose again
  stopped,            // the dialogue ended before it was complete: start nothing
};

// One registered route as the menus show it.
struct Route {
  std::string name;
  std::string display_name;
  std::optional<std::string> key_variable;
  bool can_sign_in = false;
};

// The provider questions' answer: an existing route, or a new endpoint with
// its declaration.
struct Picked {
  std::string name;
  std::optional<config_types::ProviderDeclaration> declaration;
};

// The routes of the composition in route order.
std::vector<Route> routes_of(const Composed& composed);

// Runs the dialogue on standard input and output unless a user config.toml
// was loaded. Changes `config` in memory and writes <home>/config.toml only
// when every question was answered.
Result<Outcome> maybe_run(config::Config& config, const Composed& composed);
Result<Outcome> maybe_run(config::Config& config, const Composed& composed, Terminal& terminal);

// The provider questions: none when the dialogue stops.
Result<std::optional<Picked>> pick(Terminal& terminal, const Composed& composed, const std::vector<Route>& routes);

}  // namespace vesk::cli::first_run
