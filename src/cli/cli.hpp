// The parsed command line: `Cli` with its global options and optional
// `Command`, and the payload of each subcommand. Made once by
// `parse_command_line` (cli/parse.hpp), consumed by `commands::run` and the
// subcommand handlers. Plain records; the words they are read from live in
// cli/words.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/words.hpp"
#include "protocol/reasoning.hpp"

namespace vesk::cli {

struct ResumeArgs {
  std::optional<std::string> session;
  bool list = false;
  bool last = false;
  bool all = false;
};

struct ExecArgs {
  std::optional<std::string> prompt;
  bool print_log_path = false;
  std::optional<ApprovalPolicy> approval;
  ExecFormat format = ExecFormat::text;
};

// `agent stdio`, the one transport.
struct AgentTransport {
  McpPolicy mcp_policy = McpPolicy::merge;
};

struct LoginArgs {
  std::string vendor = "zozi";
  bool device_code = false;
};

struct VendorArgs {
  std::string vendor = "zozi";
};

// `mcp add`.
struct McpAddArgs {
  std::string name;
  std::optional<std::string> url;
  std::vector<std::string> command;  // the words after `--`
  McpTransportArg transport = McpTransportArg::stdio;
  McpScope scope = McpScope::user;
  std::vector<std::string> env;      // one per -e/--env, in order
  std::vector<std::string> headers;  // one per -H/--header, in order
  bool force = false;
  bool no_login = false;
};

struct McpList {};
struct McpLogin {
  std::string name;
};
struct McpLogout {
  std::string name;
};
struct McpGet {
  std::string name;
};
struct McpRemove {
  std::string name;
  std::optional<McpScope> scope;
};
struct McpDisable {
  std::string name;
};
struct McpEnable {
  std::string name;
};

// One alternative per subcommand of `mcp`, in listing order.
using McpAction =
    std::variant<McpAddArgs, McpList, McpLogin, McpLogout, McpGet, McpRemove, McpDisable, McpEnable>;

struct PluginList {};
struct PluginShow {
  std::string name;
};
struct PluginTrust {
  std::string name;
};
struct PluginUntrust {
  std::string name;
};
struct PluginAdd {
  std::string source;
  std::optional<std::string> git_ref;
  std::optional<std::string> plugin;
  bool yes = false;
};
struct PluginUpdate {
  std::optional<std::string> name;
};
struct PluginRemove {
  std::string name;
};

// One alternative per subcommand of `plugin`, in listing order.
using PluginAction =
    std::variant<PluginList, PluginShow, PluginTrust, PluginUntrust, PluginAdd, PluginUpdate, PluginRemove>;

// Subcommands without a payload of their own, and the two that share one.
struct TuiCommand {};
struct LogoutCommand {
  VendorArgs args;
};
struct ModelsCommand {
  VendorArgs args;
};
struct DoctorCommand {};

// One alternative per subcommand, in listing order.
using Command = std::variant<TuiCommand, ResumeArgs, ExecArgs, AgentTransport, LoginArgs, LogoutCommand,
                             ModelsCommand, DoctorCommand, McpAction, PluginAction>;

struct Cli {
  // Paths are the operating system's bytes as given; texts are UTF-8.
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<protocol::ReasoningEffort> reasoning_effort;
  std::optional<SandboxMode> sandbox;
  std::optional<std::string> instructions;
  std::optional<std::filesystem::path> memory_dir;
  bool plan = false;
  // None: the interactive interface.
  std::optional<Command> command;
};

// True for the commands that take over the terminal (none, `tui`, `resume`):
// they log to the log file instead of standard error.
bool is_interactive(const std::optional<Command>& command);

}  // namespace vesk::cli
