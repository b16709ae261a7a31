// Session: one conversation of the agent with one model provider — its
// history, transcript, live switches, snapshot store and cancellation — and
// SessionBuilder, from which every front end gets its sessions.
//
//   auto [tx, rx] = support::channel<TurnUpdate>();
//   SessionBuilder b; b.config = cfg; b.provider = provider; b.transcript = sink;
//   auto session = std::move(b).updates(tx).build();
//   auto outcome = (*session)->run_turn(protocol::Message::of_text(Role::user, "hi"));
//
// A turn is sequential code on the calling thread; one turn at a time per
// session. Other threads touch only the switches, the canceller and the
// approval memory. The store's opening and the turn's snapshot run on
// threads of their own that touch nothing of the session: they hand back
// what they made (turn_snapshot.hpp), and the session's thread records it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth-api/auth_provider.hpp"
#include "checkpoint/checkpoints.hpp"
#include "core/approval.hpp"
#include "core/core_error.hpp"
#include "core/switches.hpp"
#include "core/transcript_sink.hpp"
#include "core/turn_cancel.hpp"
#include "core/turn_snapshot.hpp"
#include "paths/abs_path.hpp"
#include "plugin-api/registry.hpp"
#include "protocol/ids.hpp"
#include "protocol/message.hpp"
#include "protocol/session.hpp"
#include "provider-api/provider.hpp"
#include "support/cancel_token.hpp"
#include "support/channel.hpp"
#include "support/clock.hpp"
#include "workspace/context.hpp"

namespace vesk::core {

class ToolSet;
struct DispatchOutcome;

struct SessionConfig {
  std::string provider_route;
  std::string model;
  paths::AbsPath home;
  paths::AbsPath workspace;
  std::optional<std::string> instructions;  // the persona
  std::uint64_t keep_recent_messages = 4;
  std::uint32_t context_window = 128000;
  std::uint8_t trigger_percent = 80;
  checkpoint::CheckpointSettings checkpoint_settings;
  bool checkpoints_enabled = true;
  std::uint32_t max_output_tokens = 0;
  ApprovalPolicy approval_policy = ApprovalPolicy::on_request;
  std::optional<protocol::ReasoningEffort> reasoning_effort;
  std::optional<ServiceTier> service_tier;
  // Whether its commands may write (its sandbox is not read_only): recorded
  // beside its records, so that later sessions know where it may have
  // written (session_places.hpp).
  bool commands_write = true;
};

struct TurnUpdate {
  struct TurnStarted {
    protocol::TurnId turn;
  };
  struct TextDelta {
    protocol::TurnId turn;
    std::string text;
  };
  struct ThinkingDelta {
    protocol::TurnId turn;
    std::string text;
  };
  struct ToolCallStarted {
    protocol::ToolCall call;
  };
  struct ToolCallFinished {
    protocol::ToolResult result;
  };
  struct HostedToolCall {
    protocol::TurnId turn;
    std::string name;
    std::optional<std::string> query;
  };
  struct Usage {
    protocol::TurnId turn;
    protocol::Usage usage;  // of one model call
  };
  struct TurnFinished {
    protocol::TurnId turn;
    protocol::StopReason stop_reason;
  };
  // Something the person must see and may have to act on, shown by each
  // front end where the person looks; never part of the model's copy.
  struct Notice {
    std::string text;
  };
  // The turn waits for its snapshot of the working tree (true) or no longer does.
  struct Snapshotting {
    bool active = false;
  };
  std::variant<TurnStarted, TextDelta, ThinkingDelta, ToolCallStarted, ToolCallFinished, HostedToolCall, Usage,
               TurnFinished, Notice, Snapshotting>
      value;
};

struct TurnOutcome {
  protocol::Message message;  // the turn's last assistant message
  protocol::StopReason stop_reason;
  protocol::TurnId turn;
  protocol::Usage usage;  // summed over the turn's model calls
};

struct RewindPoint {
  std::string prompt;
  std::uint64_t user_turn = 0;
  bool has_snapshot = false;
};

// What Session::rewind_to_user_turn did.
struct RewindResult {
  std::string prompt;                       // the text of the message gone back to
  std::vector<std::string> restored_files;  // put back from the snapshot; empty when none
  std::uint64_t removed_messages = 0;       // cut from the history; 0 when it was kept
  // Files someone changed while they were being put back: left as they are.
  std::vector<std::string> left_alone = {};
  // Paths left as they are because an ignored file is in their way.
  std::vector<std::string> ignored_in_the_way = {};
  // Files that could not be put back (a directory closed to writing).
  std::vector<std::string> not_put_back = {};
  friend bool operator==(const RewindResult&, const RewindResult&) = default;
};

// What the system prompt reads from the workspace; absent functions use the
// workspace component's discovery and environment description.
struct PromptSources {
  std::function<std::expected<std::vector<workspace::InstructionFile>, workspace::WorkspaceError>(
      const paths::AbsPath& root, const paths::AbsPath& cwd)>
      instructions;
  std::function<std::string(const paths::AbsPath& root, const paths::AbsPath& cwd)> environment;
};

// Opens a session's snapshot store: the store path, the directories kept out
// of snapshots, the owner (the session id), the work tree and the settings.
using CheckpointOpener = std::function<std::expected<checkpoint::Checkpoints, checkpoint::CheckpointError>(
    const paths::AbsPath& repo, const std::vector<paths::AbsPath>& keep_out, const std::string& owner,
    const paths::AbsPath& work_tree, const checkpoint::CheckpointSettings& settings)>;

struct Resumed {
  protocol::SessionId id;
  std::vector<protocol::Message> history;
  std::map<std::uint64_t, checkpoint::Snapshot> snapshots;
  // The number the next user message takes, as the transcript recorded it;
  // when absent it is counted from `history` and `snapshots`, which falls
  // short after a compaction.
  std::optional<std::uint64_t> next_user_turn;
};

class Session;

struct SessionBuilder {
  std::optional<SessionConfig> config;
  std::shared_ptr<provider_api::ModelProvider> provider;
  std::shared_ptr<auth_api::AuthProvider> auth;
  std::optional<plugin_api::ExtensionRegistry> extensions;
  std::optional<paths::AbsPath> cwd;
  std::optional<support::Sender<TurnUpdate>> update_sender;
  std::optional<Resumed> resumed;
  // The composition's plan flag; the session's mode switch is kept in it.
  std::shared_ptr<std::atomic<bool>> plan_mode;
  std::optional<protocol::SessionId> parent;
  // Where records go. When absent, build() creates the session directory
  // below <home>/sessions and writes its rollout.jsonl there.
  std::shared_ptr<TranscriptSink> transcript;
  // A stored session's own transcript: records go on in it, and its snapshot
  // store is the one kept beside it, even when the session now works in
  // another directory than the one its records are filed under.
  std::optional<std::filesystem::path> rollout_file;
  PromptSources prompt_sources;
  // The snapshot store; `<project dir>/checkpoints.git` when absent.
  std::optional<paths::AbsPath> checkpoint_repo;
  // How the store is opened; checkpoint::Checkpoints::open when absent.
  CheckpointOpener open_checkpoints;
  // Retry waits and the times of transcript records; the system clock when absent.
  std::shared_ptr<support::Clock> clock;

  SessionBuilder resume(protocol::SessionId id, std::vector<protocol::Message> history,
                        std::optional<std::uint64_t> next_user_turn = std::nullopt) &&;
  SessionBuilder snapshots(std::map<std::uint64_t, checkpoint::Snapshot> map) &&;
  SessionBuilder updates(support::Sender<TurnUpdate> sender) &&;

  std::expected<std::unique_ptr<Session>, CoreError> build() &&;
};

class Session {
 public:
  // A store still opening or warming, and a snapshot a cancelled turn left
  // staging, are stopped rather than waited for.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One turn for the person's message. `ticket` ties the turn to the cancel
  // that was meant for it (TurnCancel::reserve when the prompt was sent).
  std::expected<TurnOutcome, CoreError> run_turn(protocol::Message input,
                                                 std::optional<std::uint64_t> ticket = std::nullopt);
  // The model/tool loop alone, for callers with a context and turn of their own.
  std::expected<TurnOutcome, CoreError> run_steps(protocol::Message input, const plugin_api::ExtensionContext& ctx,
                                                  const protocol::TurnId& turn);

  std::expected<void, CoreError> log(protocol::SessionEvent event);
  void emit(TurnUpdate update) const;
  // Shows the person a notice (TurnUpdate::Notice). Not logged: it may quote
  // a file's lines.
  void tell_person(std::string text) const;
  // tell_person as a function that may outlive the session (kept by a
  // background command, say): once the session is gone it does nothing.
  std::function<void(std::string)> person_notices() const;
  // Tells the person why a turn has no snapshot, once for a reason
  // until a snapshot is taken again: a store that stays off, or a tree that
  // stays too large, is said once, not at every turn.
  void note_no_snapshot(const std::string& reason);
  // Callable from any thread, any number of times.
  std::function<void()> canceller() const;
  TurnCancel& cancel_control() const { return *cancel_; }
  // The same cancel state, shared, for a front end that reserves turns ahead.
  std::shared_ptr<TurnCancel> turn_cancel() const { return cancel_; }
  bool cancelled() const { return cancel_->cancelled(); }

  // One entry per user-role message of the history, oldest first. The
  // numbers are those of the snapshot map and of the two calls below.
  std::vector<RewindPoint> rewind_points() const;
  // The paths that differ between the work tree and the snapshot of that
  // user turn; empty when the turn has none or the session keeps no store.
  std::expected<std::vector<std::string>, CoreError> changed_since_turn(std::uint64_t user_turn);
  // The user turns that changed files: those whose snapshot differs from the
  // next turn's snapshot or, for the last, from the work tree now. Every turn
  // with a snapshot when the session keeps no store to compare them in.
  std::expected<std::set<std::uint64_t>, CoreError> turns_that_changed_files();
  // Goes back to before the user message numbered `user_turn`: with `files`
  // or `both` the work tree returns to that turn's snapshot (when it has one),
  // with `conversation` or `both` the history loses that message and all after
  // it, and the turns from `user_turn` on lose their snapshots. Records one
  // `rewound` event. None when no message has that number (nothing changes).
  // A failed restore changes nothing; nor does a failed record, which puts
  // the files back.
  std::expected<std::optional<RewindResult>, CoreError> rewind_to_user_turn(std::uint64_t user_turn,
                                                                           protocol::RewindScope scope);
  // Why the files of a rewind are in neither state: it failed and they could
  // not be put back, or one left unfinished by a killed run could not be put
  // back on opening. Until the person chooses with settle_rewind, no turn
  // runs and no rewind is made.
  const std::optional<std::string>& unsettled_rewind() const { return unsettled_rewind_; }
  // The person's choice: put the files back as they were before that rewind
  // (files changed since it began are left as they are), or keep them as
  // they are and drop it. A failure leaves it unsettled, with the new reason.
  std::expected<void, CoreError> settle_rewind(bool put_back);
  // The files the last putting back left as they are because someone had
  // changed them since; each list is given once.
  std::vector<std::string> take_files_left_alone() { return std::exchange(files_left_alone_, {}); }
  void warm_checkpoints();
  // The open snapshot store, opening it on first need; null when off or failed.
  checkpoint::Checkpoints* checkpoints();

  const protocol::SessionId& id() const { return id_; }
  // The session's rollout.jsonl; none when the builder was given a transcript sink of its own.
  const std::optional<std::filesystem::path>& rollout_path() const { return rollout_path_; }
  const protocol::ThreadId& instance_id() const { return instance_id_; }
  const std::vector<protocol::Message>& history() const { return history_.list(); }
  const SessionConfig& config() const { return config_; }
  const std::map<std::uint64_t, checkpoint::Snapshot>& snapshots() const { return snapshots_; }
  std::shared_ptr<ModelSwitch> model() const { return model_; }
  std::shared_ptr<ApprovalSwitch> approval_policy() const { return approval_policy_; }
  std::shared_ptr<EffortSwitch> reasoning_effort() const { return reasoning_effort_; }
  std::shared_ptr<ServiceTierSwitch> service_tier() const { return service_tier_; }
  std::shared_ptr<ApprovalMemory> approvals() const { return approvals_; }
  std::shared_ptr<SessionModeSwitch> session_mode() const { return session_mode_; }
  // The builder's plan flag (null when none was given).
  std::shared_ptr<std::atomic<bool>> plan_mode() const { return plan_mode_; }

  // Opens the provider's stream, refreshing a refused credential once and
  // retrying passing failures twice after a wait. Waits end early on `cancel`.
  std::expected<provider_api::ChunkStreamPtr, CoreError> stream_with_reauth(const provider_api::ModelRequest& request,
                                                                            const support::CancelToken& cancel);

 private:
  friend struct SessionBuilder;
  explicit Session(SessionConfig config);

  struct StepReply {
    protocol::Message message;
    protocol::Usage usage;
    protocol::StopReason stop_reason;
  };
  struct TurnOffer;
  struct RecordedRequest;
  // The turn's model/tool loop, one step per model call.
  std::expected<TurnOutcome, CoreError> steps(protocol::Message input, const plugin_api::ExtensionContext& ctx,
                                              const protocol::TurnId& turn);
  std::expected<TurnOffer, CoreError> offer_for(const plugin_api::ExtensionContext& ctx);
  // The context contributors' fragments for the next model call, recorded and
  // added to the history as user messages.
  std::expected<void, CoreError> add_step_context(const plugin_api::ExtensionContext& ctx,
                                                  const protocol::TurnId& turn);
  std::expected<StepReply, CoreError> call_model(const protocol::TurnId& turn, const TurnOffer& offer,
                                                 RecordedRequest& recorded);
  std::expected<void, CoreError> record_request(const protocol::TurnId& turn, const provider_api::ModelRequest& request,
                                                const TurnOffer& offer, RecordedRequest& recorded);
  // The reply's usage shown, the reply recorded and added to the history.
  std::expected<void, CoreError> keep_reply(const protocol::TurnId& turn, const StepReply& reply);
  // Runs the reply's calls in order and adds their results to the history as
  // one tool message; true when the turn stops there (a cancel, or a
  // reviewer's deny-and-stop).
  std::expected<bool, CoreError> run_calls(const std::vector<protocol::ToolCall>& calls, const StepReply& reply,
                                           const TurnOffer& offer, const plugin_api::ExtensionContext& ctx,
                                           const protocol::TurnId& turn);
  // One call through approval and the tool, with a snapshot first when its
  // kind needs one.
  DispatchOutcome dispatch_call(const protocol::ToolCall& call, const ToolSet& tools,
                                const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn);
  // Records a failed turn's pending events and its error record, tells the
  // lifecycle contributors, and gives back `error` (or the recording failure).
  std::expected<TurnOutcome, CoreError> fail_turn(const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn,
                                                  CoreError error);
  std::expected<StepReply, CoreError> stream_one_step(const protocol::TurnId& turn,
                                                      const provider_api::ModelRequest& request);
  std::expected<void, CoreError> compact_if_needed(const protocol::TurnId& turn);
  std::expected<std::string, CoreError> collect_text(const provider_api::ModelRequest& request);
  std::string assemble_system_prompt(const plugin_api::ExtensionContext& ctx);
  // Starts the snapshot of the turn's first call that can change something,
  // before its hooks, gates and approval, which run beside it; whatever can
  // write files starts once snapshot_staged gave true.
  void checkpoint_before(const protocol::TurnId& turn);
  // Waits until the snapshot checkpoint_before started is taken, and files
  // it; false when `cancel` fired first (settle_snapshot decides then).
  bool snapshot_staged(const support::CancelToken& cancel);
  // The turn's snapshot is filed before the call's result is recorded: waited
  // for, or, once the turn is cancelled, abandoned to end on its own.
  void settle_snapshot();
  // Records a taken snapshot and adds it to the map, or tells the person why
  // there is none.
  void keep_snapshot(TurnSnapshot::Taken taken);
  std::expected<void, CoreError> drain(const plugin_api::ExtensionContext& ctx);
  void append_history(protocol::Message message);
  // Where each user-role message sits in the history and its number, oldest
  // first: the newest holds the latest number and the rest count back from it.
  struct NumberedUserMessage {
    std::size_t position = 0;
    std::uint64_t user_turn = 0;
  };
  std::vector<NumberedUserMessage> numbered_user_messages() const;

  struct Off {};
  struct Failed {
    checkpoint::CheckpointError error;
  };
  struct Unopened {
    paths::AbsPath repo;
  };
  using CheckpointsState = std::variant<Off, Unopened, StoreWarming, std::unique_ptr<checkpoint::Checkpoints>, Failed>;

  SessionConfig config_;
  std::shared_ptr<provider_api::ModelProvider> provider_;
  std::shared_ptr<auth_api::AuthProvider> auth_;
  plugin_api::ExtensionRegistry extensions_;
  paths::AbsPath root_;  // the workspace root given to tools
  paths::AbsPath cwd_;
  // Shared with the request of each model call rather than copied into it.
  provider_api::MessageList history_;
  CheckpointsState checkpoints_ = Off{};
  SnapshotLosses snapshot_losses_;
  std::map<std::uint64_t, checkpoint::Snapshot> snapshots_;
  // Who a putting back of a rewind's files answers to: the person, whose
  // front end shows how their rewind or choice went, or an opening that
  // found it unfinished, which tells the person itself.
  enum class PutBackFor { person, opening };
  // The open snapshot store as checkpoints() gives it; what its opening
  // finds unfinished is put back for `put_back_for`.
  checkpoint::Checkpoints* open_checkpoints(PutBackFor put_back_for);
  // On opening the store: a rewind of this session that a killed process
  // left between putting files back and recording it is settled when the
  // transcript has its record, and its files are put back otherwise.
  void finish_unfinished_rewind(checkpoint::Checkpoints& store, PutBackFor put_back_for);
  // Puts back the files of `restore`; on failure the rewind is unsettled.
  void put_back_unfinished(checkpoint::Checkpoints& store, const checkpoint::UnfinishedRestore& restore,
                           PutBackFor put_back_for);
  // The files of a rewind put back and not settled yet: the store whose note
  // they are under, and the snapshots before and after.
  struct RestoredFiles {
    checkpoint::Checkpoints* store = nullptr;
    checkpoint::UnfinishedRestore restore;
  };
  // The steps of rewind_to_user_turn. The work tree back to the snapshot of
  // `user_turn`, what changed noted in `result`; none when nothing is left
  // to settle.
  std::expected<std::optional<RestoredFiles>, CoreError> restore_files(std::uint64_t user_turn, RewindResult& result);
  // Writes the rewind's record, then settles the files it put back.
  std::expected<void, CoreError> record_rewind(protocol::events::Rewound record,
                                               const std::optional<RestoredFiles>& restored);
  // The history ends before user turn `user_turn`, which the next message takes.
  void cut_history(std::uint64_t user_turn, std::vector<protocol::Message> remaining);
  // The open store, none when checkpoints are off, or why it cannot be had.
  std::expected<checkpoint::Checkpoints*, CoreError> usable_checkpoints();
  CoreError unsettled_error() const;
  std::optional<std::string> unsettled_rewind_;
  std::vector<std::string> files_left_alone_;
  // Where the store is, kept past a failed opening: a retry opens it again,
  // and keeping the files drops its note without it.
  std::optional<paths::AbsPath> checkpoint_repo_;
  // Whether the transcript holds the `rewound` record of `restore`.
  std::expected<bool, std::string> rewind_recorded(const checkpoint::UnfinishedRestore& restore) const;
  // The turn's snapshot; its threads hold copies of the store's handle.
  TurnSnapshot snapshot_;
  // Stops the git of the store's opening, warming and snapshots when the
  // session ends first: every handle of the store carries its token.
  support::CancelSource warm_cancel_;
  std::shared_ptr<TranscriptSink> transcript_;
  std::optional<std::filesystem::path> rollout_path_;
  // Shared so that a notice kept past the session (person_notices) can see
  // that the session is gone; only the session owns it.
  std::shared_ptr<support::Sender<TurnUpdate>> updates_;
  std::shared_ptr<TurnCancel> cancel_ = std::make_shared<TurnCancel>();
  support::CancelToken turn_token_;
  std::shared_ptr<ApprovalMemory> approvals_ = std::make_shared<ApprovalMemory>();
  std::shared_ptr<ApprovalSwitch> approval_policy_;
  std::shared_ptr<EffortSwitch> reasoning_effort_;
  std::shared_ptr<ServiceTierSwitch> service_tier_;
  std::shared_ptr<ModelSwitch> model_;
  std::shared_ptr<std::atomic<bool>> plan_mode_;
  std::shared_ptr<SessionModeSwitch> session_mode_;
  std::shared_ptr<support::Clock> clock_;
  PromptSources prompt_sources_;
  CheckpointOpener open_checkpoints_;
  protocol::SessionId id_;
  protocol::ThreadId instance_id_;
  bool snapshot_taken_ = false;
  // User-role messages ever added to this session's history. Snapshot keys and
  // rewind numbers come from it, so compaction (which shrinks the history)
  // never makes a later turn reuse an earlier turn's key.
  std::uint64_t user_messages_ = 0;
};

}  // namespace vesk::core
