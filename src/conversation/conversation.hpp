// Conversation: what a front end holds instead of a core session. The
// terminal interface and the editor server prompt, cancel, answer permission
// requests, flip the live switches, start over and rewind through it, and
// read everything the session does in return as `Update`s on one channel.
//
//   auto opened = conversation::local_with(builder, conversation::approvals());
//   auto reply = (*opened).conversation->prompt("hello");
//   while (auto update = (*opened).updates.recv()) { ... }   // on the front end's thread
//   if (auto done = reply.wait(); !done) show(done.error().message());
//
// Operations that need the session answer later through an `Answer`; the
// others act at once and may be called from any thread, also mid-turn.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config-types/vocabulary.hpp"
#include "core/switches.hpp"
#include "protocol/message.hpp"
#include "protocol/reasoning.hpp"
#include "protocol/session.hpp"
#include "protocol/tool.hpp"
#include "support/one_shot.hpp"

namespace vesk::core {
struct SessionBuilder;
}

namespace vesk::conversation {

using config_types::ApprovalPolicy;
using config_types::SandboxMode;
using config_types::ServiceTier;
using core::SessionMode;
using protocol::RewindScope;

class ConversationError {
 public:
  enum class Kind : std::uint8_t { Unreachable, TurnInProgress, Failed };

  static ConversationError unreachable(std::string why) { return {Kind::Unreachable, std::move(why)}; }
  static ConversationError turn_in_progress() { return {Kind::TurnInProgress, {}}; }
  static ConversationError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  // What a conversation whose session task has gone answers.
  static ConversationError session_ended() { return unreachable("the session ended"); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "the agent is no longer reachable: …", "a turn is already in progress", or the text alone.
  std::string message() const;

  friend bool operator==(const ConversationError&, const ConversationError&) = default;

 private:
  ConversationError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The later answer of a conversation operation. A session task that went away
// without answering reads as the session having ended.
template <class T>
class Answer {
 public:
  using Result = std::expected<T, ConversationError>;

  explicit Answer(support::OneShotReceiver<Result> receiver) : receiver_(std::move(receiver)) {}
  // An answer known at once.
  static Answer ready(Result result) {
    auto [tx, rx] = support::oneshot<Result>();
    (void)tx.send(std::move(result));
    return Answer(std::move(rx));
  }

  // Blocks until the answer is there.
  Result wait() { return settle(receiver_.recv()); }
  // The answer when it is there, else none.
  std::optional<Result> poll() {
    auto got = receiver_.try_recv();
    if (!got && got.error() == support::RecvError::empty) return std::nullopt;
    return settle(std::move(got));
  }

 private:
  static Result settle(std::expected<Result, support::RecvError> got) {
    if (!got) return std::unexpected(ConversationError::session_ended());
    return std::move(*got);
  }
  support::OneShotReceiver<Result> receiver_;
};

// "perm-1", "perm-2", … counted per approvals table.
struct PermissionId {
  std::string value;
  friend bool operator==(const PermissionId&, const PermissionId&) = default;
  friend auto operator<=>(const PermissionId&, const PermissionId&) = default;
};

enum class PermissionAnswer : std::uint8_t { AllowOnce, AllowAlways, Deny };

// One user turn the session can go back to.
struct RewindPoint {
  std::string text;
  std::uint64_t turn = 0;  // among the session's user messages, from 0
  bool has_snapshot = false;
  bool changed_files = false;  // as has_snapshot when the store could not tell
  friend bool operator==(const RewindPoint&, const RewindPoint&) = default;
};

// What a rewind did.
struct Rewound {
  std::string prompt;                       // the user message gone back to
  std::vector<std::string> restored_files;  // empty when no file was put back
  std::uint64_t removed_messages = 0;       // 0 when only files were restored
  // Files someone changed while they were being put back: left as they are.
  std::vector<std::string> left_alone = {};
  // Paths left as they are because an ignored file is in their way.
  std::vector<std::string> ignored_in_the_way = {};
  // Files that could not be put back (a directory closed to writing).
  std::vector<std::string> not_put_back = {};
  friend bool operator==(const Rewound&, const Rewound&) = default;
};

struct TaskView {
  std::string id;
  std::string kind;  // "command", "subagent", "loop", …
  std::string description;
  std::string state;  // "running", …
  friend bool operator==(const TaskView&, const TaskView&) = default;
};

struct SubagentView {
  std::string agent_id;
  std::string task;
  std::optional<std::string> title;
  std::uint64_t tokens = 0;
  std::optional<std::string> status;  // "completed", "failed", "timed_out", "cancelled"; none while running
  friend bool operator==(const SubagentView&, const SubagentView&) = default;
};

struct PluginCommand {
  std::string name;
  std::string description;
  std::string file = {};  // the Markdown file whose body the command sends
  friend bool operator==(const PluginCommand&, const PluginCommand&) = default;
};

// Everything a session does that a front end shows, in one stream. The
// variant index is part of the contract: both front ends' reducers match on it.
struct Update {
  struct TurnStarted {};
  struct MessageChunk {
    std::string text;
  };
  struct ThoughtChunk {
    std::string text;
  };
  struct ToolCallStarted {
    protocol::ToolCall call;
  };
  struct ToolCallFinished {
    protocol::ToolResult result;
  };
  struct HostedToolCall {
    std::string name;
    std::optional<std::string> query;
  };
  struct PermissionRequested {
    PermissionId id;
    protocol::ToolCall call;
    std::string reason;
  };
  struct UsageReported {
    protocol::Usage usage;
  };
  struct TurnFinished {
    protocol::StopReason stop_reason;
  };
  struct SubagentsChanged {
    std::vector<SubagentView> subagents;
  };
  struct TasksChanged {
    std::vector<TaskView> tasks;
  };
  struct Failed {
    std::string message;
  };
  struct SessionModeChanged {
    SessionMode mode;
  };
  struct SessionReset {};
  struct ProviderChanged {
    std::string route;
    std::string model;
  };
  // The last five come only from a front end feeding its own rewind calls'
  // results through the same reducer; a conversation never sends them.
  struct RewindPoints {
    std::vector<RewindPoint> points;
  };
  struct ChangedFiles {
    std::vector<std::string> paths;
    std::uint64_t turn = 0;  // the user turn they were changed since
    // Why they could not be listed; the paths are empty then.
    std::optional<std::string> failure = std::nullopt;
  };
  struct Rewound {
    conversation::Rewound rewound;
  };
  // A rewind that changed nothing: neither the files nor the conversation.
  struct RewindFailed {
    std::string message;
  };
  // A failed call that is shown but does not end a turn.
  struct Error {
    std::string message;
  };
  // The files of a rewind that did not finish, as the session found them on
  // opening or after a rewind or a choice: with `unsettled` they are in
  // neither state and no turn runs until the person chooses
  // (Conversation::settle_rewind); `left_alone` names the files a putting
  // back did not touch because they had changed since.
  struct UnfinishedRewind {
    std::optional<std::string> unsettled;
    std::vector<std::string> left_alone;
  };
  // The turn waits for its snapshot of the working tree, or no longer does.
  struct Snapshotting {
    bool active = false;
  };

  // Something the person must see and may have to act on (a protected file
  // changed during a command, a turn left without a snapshot): shown where
  // the person looks, whatever the model makes of it.
  struct Notice {
    std::string text;
  };

  std::variant<TurnStarted, MessageChunk, ThoughtChunk, ToolCallStarted, ToolCallFinished, HostedToolCall,
               PermissionRequested, UsageReported, TurnFinished, SubagentsChanged, TasksChanged, Failed,
               SessionModeChanged, SessionReset, ProviderChanged, RewindPoints, ChangedFiles, Rewound, RewindFailed,
               Error, UnfinishedRewind, Notice, Snapshotting>
      value;
};

// The retained tail of a background task's output and the bytes dropped before it.
struct TaskPreview {
  std::string tail;
  std::uint64_t dropped = 0;
};

class TaskPreviews {
 public:
  virtual ~TaskPreviews() = default;
  // None for a task it does not know. Must not call back into the conversation.
  virtual std::optional<TaskPreview> preview(const std::string& task_id) = 0;
};

class SubagentTranscripts {
 public:
  virtual ~SubagentTranscripts() = default;
  // Forgets the finished subagents of the session being replaced.
  virtual void reset() = 0;
  virtual Answer<std::vector<protocol::SessionEvent>> load(const std::string& agent_id) = 0;
};

// Builders of sessions on another provider route; a conversation without one
// cannot switch route.
class RouteRecipes {
 public:
  virtual ~RouteRecipes() = default;
  virtual std::expected<core::SessionBuilder, std::string> recipe(const std::string& route,
                                                                  const std::optional<std::string>& model) = 0;
};

class Conversation {
 public:
  virtual ~Conversation() = default;

  virtual void set_task_previews(std::shared_ptr<TaskPreviews> previews) = 0;
  virtual std::optional<TaskPreview> task_preview(const std::string& task_id) = 0;
  virtual void set_subagent_transcripts(std::shared_ptr<SubagentTranscripts> transcripts) = 0;
  virtual Answer<std::vector<protocol::SessionEvent>> subagent_transcript(const std::string& agent_id) = 0;

  // Runs after everything asked before it; answers once its turn has ended.
  // The stop reason comes on the update stream, not here.
  virtual Answer<std::monostate> prompt(std::string text) = 0;
  // Stops the running turn after its current step (and a prompt accepted but
  // not started yet), and declines every pending permission request.
  virtual void cancel() = 0;
  virtual void respond_to_permission(const PermissionId& id, PermissionAnswer answer,
                                     std::optional<std::string> note) = 0;
  virtual void set_approval_policy(ApprovalPolicy policy) = 0;
  virtual void set_session_mode(SessionMode mode) = 0;
  virtual void set_reasoning_effort(std::optional<protocol::ReasoningEffort> effort) = 0;
  virtual void set_service_tier(std::optional<ServiceTier> tier) = 0;
  virtual std::expected<void, std::string> set_sandbox_mode(SandboxMode mode) = 0;
  virtual void set_model(std::string model) = 0;
  virtual Answer<std::monostate> new_session() = 0;
  virtual Answer<std::monostate> new_session_on(std::string route, std::optional<std::string> model) = 0;
  virtual Answer<std::vector<RewindPoint>> rewind_points() = 0;
  virtual Answer<std::vector<std::string>> changed_since(std::uint64_t turn) = 0;
  virtual Answer<std::optional<Rewound>> rewind(std::uint64_t turn, RewindScope scope) = 0;
  // The person's choice for a rewind whose files are in neither state: put
  // them back as they were before it, or keep them as they are. What came of
  // it also arrives as an UnfinishedRewind update.
  virtual Answer<std::monostate> settle_rewind(bool put_back) {
    (void)put_back;
    return Answer<std::monostate>::ready(std::unexpected(ConversationError::failed("nothing to settle here")));
  }
};

}  // namespace vesk::conversation
