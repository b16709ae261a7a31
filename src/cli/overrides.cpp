#include "cli/overrides.hpp"

#include "cli/session_setup.hpp"

namespace vesk::cli {

// A different provider forgets the configured model, which belonged to the
// old one.
Result<void> apply_overrides(config::Config& config, const Cli& cli) {
  if (cli.provider) {
    if (*cli.provider != config.selection.provider) config.selection.model.clear();
    config.selection.provider = *cli.provider;
  }
  if (cli.model) config.selection.model = *cli.model;
  if (cli.reasoning_effort) config.reasoning_effort = *cli.reasoning_effort;
  if (cli.sandbox) config.sandbox.mode = *cli.sandbox;
  if (cli.instructions) config.instructions = *cli.instructions;
  std::optional<std::string> memory_dir;
  if (cli.memory_dir) memory_dir = cli.memory_dir->string();
  return apply_memory_dir(config, memory_dir);
}

}  // namespace vesk::cli
