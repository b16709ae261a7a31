// One configured MCP server: connects on first use (the version handshake,
// with a fall-back to the older `initialize` exchange), keeps the outcome for
// its whole life, and sends requests on the session it got.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/bearer.hpp"
#include "mcp/rpc.hpp"
#include "plugin/resolve.hpp"
#include "plugin/trust.hpp"
#include "sandbox/own_programs.hpp"
#include "support/cancel_token.hpp"
#include "support/file_stamp.hpp"
#include "support/json_value.hpp"

namespace vesk::mcp {

inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::string_view kLegacyVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "vesk";
inline constexpr std::string_view kClientVersion = "0.1.37";

struct McpOptions {
  std::uint64_t startup_timeout_ms = 15000;
  std::uint64_t call_timeout_ms = 120000;
  // Tokens for remote servers; without it no request carries one.
  BearerLookup credentials = {};
  // The trust store as it is now, for a program changed since its plugin
  // was found trusted (none: such a program does not start).
  std::shared_ptr<plugin::TrustFile> trust = {};
  // Where a stdio server runs: inside the sandbox or not (none: as it is).
  std::shared_ptr<const sandbox::OwnPrograms> programs = {};
};

struct Session {
  std::shared_ptr<Wire> wire;
  std::optional<std::string> version;  // set by the modern handshake only
};

struct RemoteTool {
  std::string name;
  std::string description;
  support::JsonValue input_schema;
};

enum class Era { modern, legacy, none };

// The string elements of an array, in order; nothing for anything else.
std::vector<std::string> versions_in(const support::JsonValue* value);
Era shared_era(const std::vector<std::string>& versions);
// "${NAME}" replaced by the variable's value (nothing when unset); no other syntax.
std::string expand_vars(std::string_view text);
// The `_meta` block of requests in a versioned session.
support::JsonValue meta(std::string_view version);

// The owner name of the servers an editor passes for its session.
inline constexpr std::string_view kEditorPlugin = "acp";

class McpServer {
 public:
  McpServer(plugin::ResolvedMcpServer entry, McpOptions options);

  const std::string& plugin() const { return entry_.plugin; }
  const std::string& name() const { return entry_.name; }
  const McpOptions& options() const { return options_; }
  const plugin::ResolvedMcpServer& entry() const { return entry_; }

  // Whether the files its program runs changed since it last started (or
  // its start was refused for them) and the person trusts them as they are
  // now: a new server from the same entry would start what is trusted now.
  bool retrusted() const;

  // While the program it started runs: the files of it that changed since,
  // whose new code it does not run, and whether the person must trust them
  // before a start anew may run them. None when none changed, or when it
  // runs no program of its own (not started, failed, remote).
  struct Stale {
    std::vector<std::string> files;
    bool needs_trust = true;
  };
  std::optional<Stale> stale() const;
  // The person's note of stale() the first time it is found in this
  // server's life; none before and after.
  std::optional<std::string> stale_note_once();

  // The session, or the text of why there is none. Only the first call
  // contacts the server; a cancelled attempt leaves the next caller to retry.
  std::expected<std::shared_ptr<Session>, std::string> connect(const support::CancelToken& cancel = {});
  std::expected<support::JsonValue, std::string> request(const Session& session, std::string_view method,
                                                         support::JsonValue params, std::uint64_t timeout_ms,
                                                         const support::CancelToken& cancel = {});

  std::expected<std::vector<RemoteTool>, std::string> list_tools(const support::CancelToken& cancel = {});
  // A confined server that the sandbox stopped because a protected file was
  // replaced from outside (the person's own `git config` rewrites
  // `.git/config`, say) is started again, with fresh mounts. A call that
  // never reached it is sent to the new one; a call it may have begun is not
  // sent again but fails as cut short, and the next call starts it.
  // `tell_person` hears why, once for each such stop. `said_meanwhile`,
  // when given, gets the last lines the server wrote to its standard error
  // during the call.
  std::expected<support::JsonValue, std::string> call_tool(const std::string& remote_name, support::JsonValue arguments,
                                                           std::uint64_t timeout_ms,
                                                           const support::CancelToken& cancel = {},
                                                           const std::function<void(std::string)>& tell_person = {},
                                                           std::vector<std::string>* said_meanwhile = nullptr);

  // For a call that failed with `said` (its result or error, and what the
  // server wrote to its standard error meanwhile): what the sandbox it runs
  // in suggests kept it from working, why it runs there, and the ways
  // through (sandbox/own_program_notes.hpp); none when it runs as the person
  // or what it said shows nothing of the kind.
  std::optional<std::string> call_note(std::string_view said) const;

 private:
  // Why a start failed, with the wire opened last (none when none was),
  // whose program's account the failure adds.
  struct StartFailure {
    std::string text;
    std::shared_ptr<Wire> wire;
  };

  std::expected<std::shared_ptr<Wire>, std::string> open();
  std::expected<std::shared_ptr<Session>, std::string> start(const support::CancelToken& cancel);
  std::expected<std::shared_ptr<Session>, StartFailure> handshake(const support::CancelToken& cancel);
  // `failure` with what the program behind `wire` left and where it ran.
  std::string with_account(std::string failure, Wire& wire) const;
  // The older handshake. `heard`: the server answered `server/discover`.
  std::expected<std::shared_ptr<Session>, StartFailure> initialize(std::shared_ptr<Wire> wire, std::uint64_t timeout_ms,
                                                                   bool heard, const support::CancelToken& cancel);
  std::string no_shared_version(const std::vector<std::string>& offered) const;
  sandbox::OwnProgramKind program_kind() const;
  // The advice for a start that ran out of time.
  std::string startup_advice() const;
  // Why the sandbox stopped the confined program behind `session`, when it
  // did so because a protected entry was replaced from outside.
  std::optional<std::string> replaced_under(const Session& session);
  // A call's answer, unless it asks for what vesk does not do.
  std::expected<support::JsonValue, std::string> completed_call(const std::string& remote_name,
                                                                support::JsonValue result) const;
  // Drops `session`, so that the next caller starts the server anew; whether
  // it was still the one kept (no other caller dropped it first).
  bool forget(const std::shared_ptr<Session>& session);

  plugin::ResolvedMcpServer entry_;
  McpOptions options_;
  // The files of the program it last started, and whether the last start
  // was refused for them.
  mutable std::mutex ran_mu_;
  plugin::FilePins ran_;
  // Of each of those files, what stat said just before it was read, so a
  // file not written since need not be read again.
  using FileStamps = std::map<std::string, support::FileStamp, std::less<>>;
  FileStamps ran_stamps_;
  bool refused_ = false;
  bool confined_ = false;  // the program last started runs inside the sandbox
  std::optional<sandbox::ConfinementReason> confined_why_;  // and why
  bool running_ = false;   // a program it started answered the handshake
  bool stale_told_ = false;
  std::mutex connect_mu_;  // held for the one connection attempt
  std::optional<std::expected<std::shared_ptr<Session>, std::string>> outcome_;
};

}  // namespace vesk::mcp
