// What the interface's MCP picker shows of each server a session would reach:
// how it is reached, where a program on this machine would run, whether its
// plugin is trusted to run it and, for a remote one, whether a sign-in is
// stored. Read from the files alone (the
// plugins, the trust store, the token documents), so the rows are there
// before the interface's first frame; nothing is printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugin/change_error.hpp"
#include "plugin/discovery.hpp"
#include "sandbox/placement.hpp"

namespace vesk::mcp {

struct ServerStatus {
  std::string name;
  std::string plugin;       // the plugin (or file) that contributes it
  std::string description;  // how it is reached
  bool remote = false;      // over HTTP, rather than a program on this machine
  bool signed_in = false;   // remote, with a stored token
  bool trusted = true;      // false while its plugin is held back by the trust store
  bool enabled = true;
  // Where a program on this machine would run ("runs in the sandbox,
  // without the network: …"); empty for a remote one, or when not asked.
  std::string placement = {};
  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

// What the person is told when a server that runs is found to run old code:
// `files` of its program changed since it started. `needs_trust`: they must
// be trusted before it may start anew.
std::string stale_note(std::string_view server, std::string_view plugin, const std::vector<std::string>& files,
                       bool needs_trust);
// The same as the picker's row says it.
std::string stale_row(std::string_view plugin, const std::vector<std::string>& files, bool needs_trust);

// One row for every server of the plugins discovery finds, plugins in
// discovery order. A trust store that cannot be read trusts nothing (the
// run's composition has warned of it already).
// `placement`, when given, says where each program would run.
plugin::ChangeResult<std::vector<ServerStatus>> statuses(const plugin::lifecycle::PluginPlaces& places,
                                                         const sandbox::ProgramPlacement* placement = nullptr);

}  // namespace vesk::mcp
