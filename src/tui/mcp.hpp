// What the interface knows of the configured MCP servers and how it acts on
// them. The command layer builds the rows from the configuration and
// implements the two handles over its own `vesk mcp` operations; the
// interface only reads the rows and calls the handles.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth-api/login_ui.hpp"
#include "support/cancel_token.hpp"

namespace vesk::tui {

// One configured MCP server as the MCP picker lists it.
struct McpServerStatus {
  std::string name = {};
  std::string plugin = {};       // the plugin (or file) that contributes it
  std::string description = {};  // how it is reached
  bool remote = false;           // over HTTP, rather than a program on this machine
  bool signed_in = false;        // remote, with a stored token
  bool trusted = true;           // false while its plugin is held back by the trust store
  bool enabled = true;
  // Where a program on this machine runs ("runs as you, with the network");
  // empty for a remote one.
  std::string placement = {};
  // While it runs old code (files of its program changed since it
  // started): what its row says of that and of what starts it anew.
  std::string stale = {};
  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

// How far a server's start has come in this session. The interface is up
// before the servers are: their tools join the session as each one is ready.
struct McpStart {
  enum class State : std::uint8_t { starting, ready, failed };
  std::string server = {};
  State state = State::starting;
  std::string failure = {};             // why, once failed; it names the server
  std::vector<std::string> tools = {};  // the ids of its tools, once ready
  friend bool operator==(const McpStart&, const McpStart&) = default;
};

// What a server that failed to start says once signed in from the interface.
inline constexpr std::string_view kSignedInTooLate = "signed in; start vesk again to use its tools";

// Changes to the MCP configuration files, and a fresh reading of them. Called
// on the interface's thread; each answers at once.
class McpManage {
 public:
  virtual ~McpManage() = default;
  virtual std::expected<void, std::string> set_disabled(const std::string& name, bool disabled) = 0;
  virtual std::expected<void, std::string> remove(const std::string& name) = 0;
  virtual std::expected<std::vector<McpServerStatus>, std::string> refresh() = 0;
  // Starts anew the session's servers whose program changed and is trusted
  // again; gives their names.
  virtual std::vector<std::string> restart_retrusted() { return {}; }
  // The session's servers that still run old code, by name, with what
  // their rows say of it. Reads their programs' files.
  virtual std::map<std::string, std::string> stale() { return {}; }
};

// A remote server's sign-in. It waits for the person's browser, so the
// interface calls it on a thread of its own; its steps reach the person only
// through `ui`, and `cancel` ends the wait when the interface goes.
class McpSignIn {
 public:
  virtual ~McpSignIn() = default;
  virtual std::expected<void, std::string> sign_in(const std::string& name, std::shared_ptr<auth_api::LoginUi> ui,
                                                   const support::CancelToken& cancel) = 0;
};

}  // namespace vesk::tui
