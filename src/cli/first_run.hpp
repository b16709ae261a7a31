// The first-run dialogue: when no user configuration exists and the
// interactive interface is about to start on a terminal, it asks which vendor
// to use (and for an API key where one is needed) and writes config.toml.
#pragma once

#include "cli/composed.hpp"
#include "cli/error.hpp"
#include "config/config.hpp"

namespace vesk::cli::first_run {

enum class Outcome {
  unchanged,          // nothing asked or nothing changed: go on
  provider_declared,  // the configuration now declares a provider: compose again
  stopped,            // the dialogue ended before it was complete: start nothing
};

Result<Outcome> maybe_run(config::Config& config, const Composed& composed);

}  // namespace vesk::cli::first_run
