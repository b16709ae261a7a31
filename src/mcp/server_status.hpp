// What the interface's MCP picker shows of each server a session would reach:
// how it is reached, whether its plugin is trusted to run it and, for a
// remote one, whether a sign-in is stored. Read from the files alone (the
// plugins, the trust store, the token documents), so the rows are there
// before the interface's first frame; nothing is printed.
#pragma once

#include <string>
#include <vector>

#include "plugin/change_error.hpp"
#include "plugin/discovery.hpp"

namespace vesk::mcp {

struct ServerStatus {
  std::string name;
  std::string plugin;       // the plugin (or file) that contributes it
  std::string description;  // how it is reached
  bool remote = false;      // over HTTP, rather than a program on this machine
  bool signed_in = false;   // remote, with a stored token
  bool trusted = true;      // false while its plugin is held back by the trust store
  bool enabled = true;
  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

// One row for every server of the plugins discovery finds, plugins in
// discovery order. A trust store that cannot be read trusts nothing (the
// run's composition has warned of it already).
plugin::ChangeResult<std::vector<ServerStatus>> statuses(const plugin::lifecycle::PluginPlaces& places);

}  // namespace vesk::mcp
