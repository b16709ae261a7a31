// EditorSessions: the `agent` command's session factory. Each editor session
// gets its own composition, permission queue and core session, rooted in the
// session's own directory; stored sessions are found and loaded through the
// core's store; sign-in goes through the route's vendor or its API key.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acp/session_factory.hpp"
#include "config/config.hpp"
#include "conversation/approvals.hpp"
#include "paths/abs_path.hpp"

namespace vesk::cli {

struct Composed;
class EditorServers;

class EditorSessions final : public acp::SessionFactory {
 public:
  // `start_in_plan`: every session begins in plan mode (`--plan`).
  EditorSessions(config::Config config, std::filesystem::path cwd, bool client_only_mcp, bool start_in_plan = false)
      : config_(std::move(config)), cwd_(std::move(cwd)), client_only_mcp_(client_only_mcp), start_in_plan_(start_in_plan) {}

  bool client_only_mcp() const override { return client_only_mcp_; }
  std::expected<acp::OpenedSession, acp::ConversationError> open(
      const std::string& cwd, std::vector<acp::ClientMcpServer> mcp_servers) override;
  std::expected<std::vector<acp::SessionListing>, acp::ConversationError> list(
      const std::optional<std::string>& cwd) override;
  std::expected<acp::OpenedSession, acp::ConversationError> resume(
      const std::string& session_id, const std::string& cwd, std::vector<acp::ClientMcpServer> mcp_servers) override;
  std::vector<acp::AuthMethodDescriptor> auth_methods() override;
  std::expected<void, acp::ConversationError> authenticate(const std::string& method_id,
                                                           const std::optional<support::JsonValue>& meta) override;

  // Kills every background command and stops and joins every subagent run
  // of the sessions opened so far. Until then their registries stay up, so
  // an open session can start both; the server calls this as it ends.
  void shut_down_tasks();

 private:
  struct Stored;  // a loaded session being resumed
  // Opens a session in `dir`, in four steps: the editor's servers, the
  // session's configuration, its composition, its conversation.
  std::expected<acp::OpenedSession, acp::ConversationError> start(const std::string& dir,
                                                                  std::vector<acp::ClientMcpServer> mcp_servers,
                                                                  const Stored* stored);
  // vesk's configuration with the session's workspace root and route, and
  // what a stored session recorded.
  std::expected<config::Config, acp::ConversationError> session_config(const paths::AbsPath& dir,
                                                                       const std::string& route,
                                                                       const Stored* stored) const;
  // Its services, with the editor's servers; its tasks outlive the session's
  // opening (shut_down_tasks).
  std::expected<Composed, acp::ConversationError> compose(const config::Config& config, const std::string& route,
                                                          const EditorServers& servers,
                                                          const conversation::ApprovalsPair& approvals);
  // The conversation on it: a stored session resumed, or a new one.
  std::expected<conversation::Opened, acp::ConversationError> open_conversation(
      const std::string& dir, const config::Config& config, const Composed& composed,
      conversation::ApprovalsPair approvals, const std::string& route, const Stored* stored) const;
  std::string current_route() const;
  // Writes the route (and a model its catalog offers) to config.toml for
  // later processes; a failure is only logged.
  void persist_route(const Composed& composed, const std::string& route) const;

  const config::Config config_;
  const std::filesystem::path cwd_;
  const bool client_only_mcp_;
  const bool start_in_plan_;
  mutable std::mutex route_mutex_;
  std::optional<std::string> route_;
  std::mutex tasks_mutex_;
  // Each opened session's hold on its background commands and subagents.
  std::vector<std::shared_ptr<const void>> task_lifetimes_;
};

}  // namespace vesk::cli
