// `vesk plugin`: list, show, trust, untrust, add, update and remove plugins.
// Everything it prints goes to `out`; a failure is returned for the entry to
// report. Program lines and descriptions from plugins are shown with control
// characters escaped, so a plugin cannot draw on the terminal it is judged on.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/error.hpp"
#include "cli/plugin_discovery.hpp"
#include "sandbox/placement.hpp"

namespace vesk::cli::plugin_command {

struct PluginIo {
  std::FILE* out = stdout;
  std::FILE* in = stdin;
  bool in_is_terminal = false;
  // Where the plugins' programs would run (none: not said).
  const sandbox::ProgramPlacement* placement = nullptr;
};

Result<void> run(const PluginAction& action, const plugins::PluginPlaces& places, const PluginIo& io);

// Shows the plugin's programs and asks whether they may run.
Result<bool> confirm_executables(const plugin::ResolvedPlugin& plugin, bool yes, const PluginIo& io);

// Installing (add) and fetching again (update); plugin_install.cpp.
Result<void> add_plugin(const PluginAdd& args, const paths::AbsPath& home, plugin::TrustStore& store,
                        const PluginIo& io);
Result<void> update_plugins(const std::optional<std::string>& name, const plugin::PluginSet& set,
                            const paths::AbsPath& home, plugin::TrustStore& store, const PluginIo& io);

}  // namespace vesk::cli::plugin_command
