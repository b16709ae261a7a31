// SubagentHost: the one registry of the subagents of a program run. Each run
// is a thread that waits (fairly, and giving up when its parent's turn is
// cancelled) for one of `max_concurrent` permits, opens a child session from
// a copy of the attached builder, runs one turn of it with the task as the
// user message under the time budget, and ends with an AgentReport. The host
// keeps each run's slot until a tool or the report contributor takes the
// report, the progress list the front ends show, the child transcripts, and
// which sessions are children. Kill, reset and the budget cancel the child's
// turn; reset and shutdown also wait for the runs to end, so no child
// outlives the host.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config-types/limits.hpp"
#include "core/session.hpp"
#include "protocol/ids.hpp"
#include "protocol/message.hpp"
#include "protocol/session.hpp"
#include "subagent/fair_permits.hpp"
#include "support/broadcast.hpp"
#include "support/cancel_token.hpp"
#include "support/channel.hpp"
#include "tasks/source.hpp"

namespace vesk::subagent {

enum class AgentStatus : std::uint8_t { Completed = 0, Failed = 1, TimedOut = 2, Cancelled = 3 };

// "completed", "failed", "timed_out", "cancelled".
std::string_view status_text(AgentStatus status);

struct AgentProgress {
  std::string agent_id;
  std::string task;
  std::optional<std::string> title;
  std::uint64_t tokens = 0;
  std::optional<AgentStatus> status;  // none while running
  bool operator==(const AgentProgress&) const = default;
};

struct AgentReport {
  std::string agent_id;
  std::string task;
  std::string summary;
  std::string transcript;  // the child's rollout.jsonl; empty when none was opened
  protocol::Usage usage;
  std::optional<protocol::SessionId> session;
  AgentStatus status = AgentStatus::Completed;
  bool operator==(const AgentReport&) const = default;
};

struct SubagentError {
  enum class Kind : std::uint8_t { Unconfigured, NoSuchAgent, Lost, Cancelled, NotKept };
  Kind kind;
  std::string detail;  // the id for NoSuchAgent, the reason for Lost and NotKept
  std::string message() const;
};

// The transcript record of a delivered report.
protocol::SessionEvent end_event(const protocol::TurnId& turn, const AgentReport& report);

class Run;

// A run whose report no tool has taken yet.
struct Slot {
  std::string task;
  std::shared_ptr<Run> run;
};

class SubagentHost final : public tasks::TaskSource, public std::enable_shared_from_this<SubagentHost> {
 public:
  explicit SubagentHost(config_types::SubagentLimits limits);
  ~SubagentHost() override;
  SubagentHost(const SubagentHost&) = delete;
  SubagentHost& operator=(const SubagentHost&) = delete;

  // The first builder attached serves the whole run; later ones are dropped.
  void attach(core::SessionBuilder builder);
  bool attached() const;
  const config_types::SubagentLimits& limits() const { return limits_; }

  // `turn` is the spawning turn, named in the end record of a report nobody
  // took; `cancel` is its token, whose cancel ends the run and its child.
  std::expected<std::string, SubagentError> spawn_titled(const protocol::SessionId& parent, std::string task,
                                                         std::optional<std::string> title, support::CancelToken cancel,
                                                         std::optional<protocol::TurnId> turn = std::nullopt);

  std::expected<Slot, SubagentError> take_slot(const std::string& id);
  void return_slot(const std::string& id, Slot slot);
  // Ids with a slot, by the number after their last "_" (ids without one last).
  std::vector<std::string> outstanding() const;
  void forget_abort(const std::string& id);
  void note_tokens(const std::string& id, std::uint64_t tokens);
  void note_finished(const std::string& id, AgentStatus status);
  void adopt(const protocol::SessionId& session);
  bool is_child(const protocol::SessionId& session) const;
  std::vector<AgentProgress> progress() const;
  support::Receiver<std::vector<AgentProgress>> subscribe();
  // Reads the child's recorded transcript (file work: keep it off event loops).
  std::expected<std::vector<protocol::SessionEvent>, std::string> transcript(const std::string& id) const;
  // Stops and forgets every run and waits for them to end. Reports nobody took
  // are written to their parent's transcript first; the error names one that
  // could not be (the others are still written, and every run still ends).
  std::expected<void, SubagentError> reset();
  void restore(const std::string& id, std::string task, std::optional<std::string> title,
               std::optional<AgentStatus> status, std::optional<std::filesystem::path> transcript);
  // Reset, and no more runs start.
  std::expected<void, SubagentError> shutdown();

  // Waits for one run's report; the slot goes back when the wait is cancelled.
  std::expected<AgentReport, SubagentError> collect(const std::string& id, const support::CancelToken& cancel);
  struct Collected {
    std::vector<AgentReport> reports;
    std::vector<std::string> pending;
  };
  // Waits up to `wait` for the first of the runs to end, then takes every one
  // that has. Unfinished ones go back; so do the finished ones when the call fails.
  std::expected<Collected, SubagentError> collect_within(const std::vector<std::string>& ids,
                                                         std::chrono::milliseconds wait,
                                                         const support::CancelToken& cancel);
  // The reports of every finished run with a slot, in byte order of their ids; their slots go.
  std::vector<AgentReport> collect_ready();

  bool owns(std::string_view id) const override;
  std::vector<tasks::TaskSnapshot> snapshots() const override;
  std::optional<tasks::TaskSnapshot> snapshot(std::string_view id) const override;
  std::optional<tasks::TakenOutput> take_output(std::string_view id) override;
  bool kill(std::string_view id) override;

 private:
  void broadcast();
  void run_body(Run& run, core::SessionBuilder builder, const support::CancelToken& cancel);
  // Reports that end unread: into the parent's transcript, so they are not lost.
  std::expected<void, SubagentError> keep_unread(std::vector<std::pair<std::string, Slot>> slots);
  void notify_done();
  // Stops the runs and waits for each to end.
  void stop_and_join(const std::vector<std::shared_ptr<Run>>& runs);

  // Lock order. Each mutex guards the members below it and is a leaf, with
  // two exceptions:
  //   progress_changes_ (its own lock) -> progress_mutex_: the list sent is
  //     taken under the broadcast's lock, so lists go out in order;
  //   runs_mutex_ -> a Run's mutex: a run whose thread cannot start is
  //     finished there. Finished runs are also joined under runs_mutex_;
  //     their threads take done_mutex_, progress_mutex_ and the broadcast's
  //     lock, never runs_mutex_.
  // No lock is held while a run is stopped (its abort token's callbacks
  // cancel the child's turn and wake FairPermits), nor while a run is joined
  // other than there.
  config_types::SubagentLimits limits_;
  FairPermits permits_;
  std::atomic<std::uint64_t> next_id_{1};

  mutable std::mutex builder_mutex_;
  std::optional<core::SessionBuilder> parent_builder_;
  bool closed_ = false;

  mutable std::mutex slots_mutex_;
  std::map<std::string, Slot, std::less<>> slots_;
  mutable std::mutex aborts_mutex_;
  std::map<std::string, std::shared_ptr<Run>, std::less<>> aborts_;
  mutable std::mutex children_mutex_;
  std::set<std::string> children_;
  mutable std::mutex transcripts_mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> transcripts_;
  mutable std::mutex progress_mutex_;
  std::vector<AgentProgress> progress_;
  support::Broadcast<std::vector<AgentProgress>> progress_changes_;

  // Every run not yet joined, so reset and shutdown can wait for them.
  std::mutex runs_mutex_;
  std::vector<std::shared_ptr<Run>> runs_;

  // Signalled whenever a run ends.
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
};

}  // namespace vesk::subagent
