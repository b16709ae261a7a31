// LocalConversation: the in-process conversation. `local_in` builds the core
// session and starts two workers for it: the session task, the only owner of
// the session, and the update publisher; each has a thread only while it has
// work. The handle it returns sends the
// session task what needs the session and acts at once on the rest through
// state it shares with the running session.
//
// Dropping the last handle lets a running turn finish; the session task then
// ends at its next wait for a command and the publisher after forwarding what
// was queued. `Opened::lifetime` tells when that has happened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conversation/approvals.hpp"
#include "conversation/conversation.hpp"
#include "conversation/live_controls.hpp"
#include "conversation/session_task.hpp"
#include "core/session.hpp"
#include "provider-api/provider.hpp"
#include "sandbox/sandbox.hpp"
#include "support/channel.hpp"

namespace vesk::conversation {

// When a conversation's workers have let go: the session task of the
// session (its rollout lock with it), and both workers of everything.
class Lifetime {
 public:
  void session_released();
  void thread_ended();
  void wait_session_released() const;
  // Blocks until the session task and the publisher have both ended.
  void wait() const;
  // As wait, for at most `timeout`; whether they have ended.
  bool wait_for(std::chrono::milliseconds timeout) const;
  bool ended() const;

  // The sessions the conversation has held, in the order it took them up
  // (`/new` and a provider switch each start one); the last is the one it
  // holds, or held when it ended.
  void session_taken(const protocol::SessionId& id);
  std::vector<protocol::SessionId> sessions_held() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int running_ = 2;
  bool session_released_ = false;
  std::vector<protocol::SessionId> sessions_;
};

// The end of the command line between handle and session task. Retiring a
// conversation closes it even while a front end still holds the handle.
class CommandLine {
 public:
  explicit CommandLine(support::Sender<Command> sender) : sender_(std::move(sender)) {}
  // False when the session task is gone or the line was closed.
  bool send(Command command);
  void close();

 private:
  std::mutex mutex_;
  std::optional<support::Sender<Command>> sender_;
};

class LocalConversation final : public Conversation {
 public:
  LocalConversation(std::shared_ptr<CommandLine> commands, std::shared_ptr<SharedState> shared,
                    support::Sender<Update> updates, std::shared_ptr<sandbox::SandboxSwitch> sandbox)
      : commands_(std::move(commands)),
        shared_(std::move(shared)),
        updates_(std::move(updates)),
        sandbox_(std::move(sandbox)) {}
  ~LocalConversation() override;

  void set_task_previews(std::shared_ptr<TaskPreviews> previews) override;
  std::optional<TaskPreview> task_preview(const std::string& task_id) override;
  void set_subagent_transcripts(std::shared_ptr<SubagentTranscripts> transcripts) override;
  Answer<std::vector<protocol::SessionEvent>> subagent_transcript(const std::string& agent_id) override;
  Answer<std::monostate> prompt(std::string text) override;
  void cancel() override;
  void respond_to_permission(const PermissionId& id, PermissionAnswer answer,
                             std::optional<std::string> note) override;
  void set_approval_policy(ApprovalPolicy policy) override;
  void set_session_mode(SessionMode mode) override;
  void set_reasoning_effort(std::optional<protocol::ReasoningEffort> effort) override;
  void set_service_tier(std::optional<ServiceTier> tier) override;
  std::expected<void, std::string> set_sandbox_mode(SandboxMode mode) override;
  void set_model(std::string model) override;
  Answer<std::monostate> new_session() override;
  Answer<std::monostate> new_session_on(std::string route, std::optional<std::string> model) override;
  Answer<std::vector<RewindPoint>> rewind_points() override;
  Answer<std::vector<std::string>> changed_since(std::uint64_t turn) override;
  Answer<std::optional<Rewound>> rewind(std::uint64_t turn, RewindScope scope) override;
  Answer<std::monostate> settle_rewind(bool put_back) override;

 private:
  // Sends the command made around a fresh reply; answers "the session ended"
  // when the session task is gone.
  template <class T, class Make>
  Answer<T> exchange(Make make);

  std::shared_ptr<CommandLine> commands_;
  std::shared_ptr<SharedState> shared_;
  support::Sender<Update> updates_;
  std::shared_ptr<sandbox::SandboxSwitch> sandbox_;
};

// What opening a conversation yields. The selections are bytes as the front
// ends show them: session_mode 0 default, 1 plan; service_tier 0 fast, 1 flex,
// 2 none; sandbox_mode 0 workspace_write, 1 read_only, 2 danger_full_access,
// 3 none (no sandbox switch); approval_policy 0 on_request … 4 never;
// reasoning_effort 0 low … 5 ultra, 6 none.
struct Opened {
  std::string session_id;
  std::string model;
  std::vector<provider_api::ModelInfo> models;
  std::vector<SandboxMode> sandbox_modes;
  std::shared_ptr<Conversation> conversation;
  support::Receiver<Update> updates;
  std::vector<protocol::Message> history;
  std::vector<PluginCommand> commands;
  std::uint8_t session_mode = 0;
  std::uint8_t service_tier = 2;
  std::uint8_t sandbox_mode = 3;
  std::uint8_t approval_policy = 0;
  std::uint8_t reasoning_effort = 6;
  std::shared_ptr<const Lifetime> lifetime;
};

struct OpenInputs {
  core::SessionBuilder builder;
  ApprovalsPair approvals;
  std::optional<support::Receiver<std::vector<SubagentView>>> subagents;
  std::optional<support::Receiver<std::vector<TaskView>>> tasks;
  std::shared_ptr<RouteRecipes> recipes;
  std::shared_ptr<sandbox::SandboxSwitch> sandbox;
};

// Builds the session and starts its two workers. Opening a stored session
// that is already open in this process first retires the conversation that
// has it: its turn is cancelled, its handle stops reaching it, and the
// opening waits until it has released the session.
std::expected<Opened, core::CoreError> local_in(OpenInputs inputs);

// For the terminal interface: views and route switches, no sandbox switch.
std::expected<Opened, core::CoreError> local_with(
    core::SessionBuilder builder, ApprovalsPair approvals,
    std::optional<support::Receiver<std::vector<SubagentView>>> subagents = std::nullopt,
    std::optional<support::Receiver<std::vector<TaskView>>> tasks = std::nullopt,
    std::shared_ptr<RouteRecipes> recipes = nullptr);

// For an editor session: a sandbox switch, no views, no route switches.
std::expected<Opened, core::CoreError> local_sandboxed(core::SessionBuilder builder, ApprovalsPair approvals,
                                                       std::shared_ptr<sandbox::SandboxSwitch> sandbox);

}  // namespace vesk::conversation
