// `vesk mcp`: add, list, show, remove, enable and disable the MCP servers vesk
// configures in its own two `.mcp.json` files, and sign remote servers in and
// out. What it knows about configured servers comes from plugin discovery, so
// it sees exactly the servers a session would reach. Everything it prints goes
// to `out`; a failure is returned for the entry to report.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth-api/login_ui.hpp"
#include "cli/cli.hpp"
#include "cli/error.hpp"
#include "cli/plugin_discovery.hpp"
#include "mcp/credentials.hpp"
#include "plugin/mcp_entries.hpp"
#include "sandbox/placement.hpp"
#include "tui/mcp.hpp"

namespace vesk::mcp {
class McpTools;
}

namespace vesk::cli::mcp_command {

struct McpIo {
  std::FILE* out = stdout;
  std::FILE* in = stdin;
  bool in_is_terminal = false;
  // The sign-in's window on the person (the terminal's, or a test's).
  std::function<std::shared_ptr<auth_api::LoginUi>()> login_ui;
  // Where the servers would run (none: not said).
  const sandbox::ProgramPlacement* placement = nullptr;
};

Result<void> run(const McpAction& action, const plugins::PluginPlaces& places, const McpIo& io);

// `<home>/.mcp.json` or `<workspace>/.vesk/.mcp.json`.
std::filesystem::path file(McpScope scope, const plugins::PluginPlaces& places);
// "-e KEY=VALUE" items split at "=", "--header 'Name: value'" items at ":".
Result<plugin::NamedValues> pairs(const std::vector<std::string>& items, std::string_view separator,
                                  std::string_view form);
// The credentials of a configured remote server; discovery's notices go to
// `notices` (none when null).
Result<std::shared_ptr<mcp::auth::ServerAuth>> credential(const std::string& name,
                                                          const plugins::PluginPlaces& places,
                                                          std::FILE* notices = stderr);

// The interface's MCP picker: a row for every server a session would reach
// (plugins in discovery order), and its handles over the operations above.
// None of them prints: the interface owns the terminal. `servers` are the
// session's (none when it has none), which a refresh may start anew.
// `placement`, when given, says where each program would run.
Result<std::vector<tui::McpServerStatus>> statuses(const plugins::PluginPlaces& places,
                                                   const sandbox::ProgramPlacement* placement = nullptr);
std::shared_ptr<tui::McpManage> manage(plugins::PluginPlaces places, std::shared_ptr<mcp::McpTools> servers = nullptr,
                                       std::shared_ptr<const sandbox::ProgramPlacement> placement = nullptr);
std::shared_ptr<tui::McpSignIn> sign_in(plugins::PluginPlaces places);

}  // namespace vesk::cli::mcp_command
