// The command layer's side of finding plugins: the lifecycle's failures as
// the command layer's errors, and the composition step that withholds the
// programs of untrusted plugins with a notice for each. What is found, and
// the trust store, are the plugin component's (plugin/discovery.hpp).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/error.hpp"
#include "paths/abs_path.hpp"
#include "plugin/change_error.hpp"
#include "plugin/discovery.hpp"

namespace vesk::cli {

template <>
struct ErrorFrom<plugin::ChangeError> {
  static Error make(plugin::ChangeError error) { return Error(std::move(error.message), std::move(error.causes)); }
};

}  // namespace vesk::cli

namespace vesk::cli::plugins {

using plugin::lifecycle::PluginPlaces;
using plugin::lifecycle::PluginRoot;
using plugin::lifecycle::roots;
using plugin::lifecycle::trust_store_for_reading;

// The lines shown for withheld plugins; empty when none was withheld. While
// the store cannot be read, its own warning says how to allow them again.
std::vector<std::string> withheld_notices(const std::vector<plugin::Withheld>& withheld,
                                          bool store_unreadable = false);

// Reads the trust store, discovers, withholds and writes the notices: the
// plugin set a composition hands on.
Result<plugin::PluginSet> compose_plugins(const PluginPlaces& places, std::FILE* notices);

}  // namespace vesk::cli::plugins
