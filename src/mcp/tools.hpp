// MCP servers as a tool contributor. Nothing starts until `start` or the
// first listing: then every server is connected and asked for its tools at
// once, each on a thread of its own. A turn's listing waits for all of them,
// so the model never sees part of the list; only a cancel of the turn ends
// that wait early. A front end that draws before the servers are up may list
// what has arrived so far outside a turn, and is told, through a watcher, how
// each server's start ends. A server that fails loses only its own tools.
// Each listed tool becomes an McpTool whose id joins plugin, server and
// remote name with colons.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server.hpp"
#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "plugin/resolve.hpp"
#include "support/cancel_token.hpp"
#include "support/thread_start.hpp"
#include "tool/dynamic.hpp"

namespace vesk::mcp {

inline constexpr std::string_view kNoDescription = "An MCP tool. The server provided no description.";

// What a successful call gives: the tool's id and the result's content blocks.
struct McpToolOutput {
  std::string tool;
  std::vector<support::JsonValue> content;

  std::vector<protocol::ContentBlock> render() const;
};

class McpTool final : public tool::ToolDyn {
 public:
  McpTool(std::shared_ptr<McpServer> server, RemoteTool remote, std::uint64_t call_timeout_ms);

  tool::ToolId id() const override { return id_; }
  std::string description(const tool::ListToolsContext&) const override { return description_; }
  tool::ToolCapabilities capabilities() const override;
  tool::ApprovalRequirement call_approval(const paths::AbsPath&, const support::JsonValue&) const override {
    return tool::ApprovalRequirement::ByPolicy;
  }
  bool should_list(const tool::ListToolsContext&) const override { return true; }
  support::JsonValue input_schema() const override { return schema_; }
  std::expected<tool::TypedToolOutput, tool::ToolError> call(tool::ToolCallContext ctx,
                                                             support::JsonValue arguments) const override;

 private:
  std::string with_call_note(const tool::ToolCallContext& ctx, std::string failure,
                             const std::vector<std::string>& said_meanwhile) const;

  std::shared_ptr<McpServer> server_;
  std::string remote_name_;
  std::string id_;
  std::string description_;
  support::JsonValue schema_;
  std::uint64_t call_timeout_ms_;
};

// How far one server's start has come.
struct ServerStart {
  enum class State : std::uint8_t { starting, ready, failed };
  std::string plugin = {};
  std::string name = {};
  State state = State::starting;
  std::string failure = {};             // why, once failed; it names the server
  std::vector<std::string> tools = {};  // the ids of its tools, once ready
};

// Told of every server's state when it starts watching, then of each server
// whose start ends. Called on the servers' threads with the contributor's
// lock held: it must be quick and must not call back into the contributor.
using StartWatcher = std::function<void(const ServerStart&)>;
// Told, when a turn's listing has waited a moment and still waits, of the
// servers it waits for, by name. Called on the turn's thread, with no lock held.
using WaitWatcher = std::function<void(const std::vector<std::string>&)>;

// How long a turn's listing waits before it tells of the wait: a server that
// is up by then is not worth a line.
inline constexpr std::chrono::milliseconds kWaitWorthTelling{400};

class McpTools final : public plugin_api::ToolContributor {
 public:
  McpTools(std::vector<std::shared_ptr<McpServer>> servers, McpOptions options,
           support::ThreadStarter start_thread = support::start_thread);
  // Stops the starts still under way and joins their threads.
  ~McpTools() override;
  McpTools(const McpTools&) = delete;
  McpTools& operator=(const McpTools&) = delete;

  // Starts every server, once; returns at once.
  void start();
  // From now on a listing outside a turn (a banner, a count) gives the tools
  // of the servers that are ready and waits for none. A turn's listing still
  // waits for every server.
  void list_ready_outside_turns();
  // A failure a watcher hears of is the watcher's to show; without one it is
  // logged as a warning.
  void watch(StartWatcher watcher);
  void watch_waits(WaitWatcher watcher);
  // For a front end that hears of a session only through its turns (an
  // editor): a turn's listing tells the person, through the turn, of its wait
  // for the servers still starting and of each failed start not yet told.
  void tell_in_turns();
  std::vector<ServerStart> starts() const;
  // Starts anew each settled server whose program changed and is trusted as
  // it is now (McpServer::retrusted): the old one goes once no call holds
  // it, and its tools are those of the new one once it is ready. Gives the
  // names of the servers started anew; watchers hear of their starts.
  std::vector<std::string> restart_retrusted();
  // The servers still running old code (McpServer::stale), by name, as the
  // picker's row says it. Reads their programs' files.
  std::map<std::string, std::string> stale() const;

  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext& ctx) override;

 private:
  using Listing = std::expected<std::vector<RemoteTool>, std::string>;
  void settle(std::size_t index, const std::shared_ptr<McpServer>& server, Listing listing);
  void start_thread(std::size_t index, std::shared_ptr<McpServer> server, std::shared_ptr<McpServer> retired = {});
  // Until every server has settled, `cancel` fires or `until` passes; whether all settled.
  bool wait_until_settled(const support::CancelToken& cancel,
                          std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // In a turn: the wait, told to the wait watchers (and through the turn,
  // when asked) once it lasts; then the failures not yet told.
  void wait_in_turn(const plugin_api::ExtensionContext& ctx);

  std::vector<std::shared_ptr<McpServer>> servers_;
  McpOptions options_;
  support::ThreadStarter start_thread_;
  support::CancelSource cancel_;

  mutable std::mutex mu_;
  std::condition_variable settled_;
  bool started_ = false;
  bool wait_outside_turns_ = true;
  bool tell_in_turns_ = false;
  std::vector<bool> failure_told_;  // one per server, when telling in turns
  std::size_t unsettled_ = 0;
  std::vector<ServerStart> starts_;                                 // one per server, in server order
  std::vector<std::vector<std::shared_ptr<tool::ToolDyn>>> ready_;  // likewise
  std::vector<StartWatcher> watchers_;
  std::vector<WaitWatcher> wait_watchers_;
  // Declared last: the threads touch everything above until they are joined.
  std::vector<std::jthread> threads_;
};

// Registers one McpTools for the enabled servers: plugin servers first, in
// plugin order, then the configured ones, and gives it back so the front end
// can start it early and watch it. With none, nothing is registered.
std::shared_ptr<McpTools> install_with_servers(plugin_api::ExtensionRegistryBuilder& builder,
                                               const std::vector<plugin::ResolvedPlugin>& plugins,
                                               std::vector<plugin::ResolvedMcpServer> configured, McpOptions options);

}  // namespace vesk::mcp
