// The global options (or their environment variables) written over the
// merged configuration before anything is composed.
#pragma once

#include "cli/cli.hpp"
#include "cli/error.hpp"
#include "config/config.hpp"

namespace vesk::cli {

Result<void> apply_overrides(config::Config& config, const Cli& cli);

}  // namespace vesk::cli
