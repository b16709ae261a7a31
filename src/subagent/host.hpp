// SubagentHost: the one registry of the subagents of a program run. Each run
// is a thread that runs one child session (child_run.hpp) and ends with an
// AgentReport. The host keeps each run until a tool or the report
// contributor takes its report, the progress list the front ends show (and
// the task list, as a TaskSource), the child transcripts, and which sessions
// are children. Kill, reset and the budget cancel the child's turn; reset and
// shutdown also wait for the runs to end, so no child outlives the host.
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

  // Ids of the runs whose report is there to take (no wait holds it), by the
  // number after their last "_" (ids without one last).
  std::vector<std::string> outstanding() const;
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

  // Waits for one run's report; it stays to take when the wait is cancelled.
  std::expected<AgentReport, SubagentError> collect(const std::string& id, const support::CancelToken& cancel);
  struct Collected {
    std::vector<AgentReport> reports;
    std::vector<std::string> pending;
  };
  // Waits up to `wait` for the first of the runs to end, then takes every one
  // that has. Unfinished ones stay to take; so do the finished ones when the call fails.
  std::expected<Collected, SubagentError> collect_within(const std::vector<std::string>& ids,
                                                         std::chrono::milliseconds wait,
                                                         const support::CancelToken& cancel);
  // The reports of every finished run no wait holds, in byte order of their ids; they are taken.
  std::vector<AgentReport> collect_ready();

  bool owns(std::string_view id) const override;
  std::vector<tasks::TaskSnapshot> snapshots() const override;
  std::optional<tasks::TaskSnapshot> snapshot(std::string_view id) const override;
  std::optional<tasks::TakenOutput> take_output(std::string_view id) override;
  bool kill(std::string_view id) override;

 private:
  static constexpr std::string_view kIdPrefix = "agent_";

  // A run whose report was not handed over yet. A wait holds it while it
  // waits; a held report is not there to take, but the run can be killed.
  struct Entry {
    std::shared_ptr<Run> run;
    bool held = false;
  };
  using Taken = std::vector<std::pair<std::string, std::shared_ptr<Run>>>;
  class Hold;

  void run_body(Run& run, core::SessionBuilder builder, const support::CancelToken& cancel);
  // Holds each of `ids` for a wait, or none when one is unknown or held.
  std::expected<Taken, SubagentError> hold(const std::vector<std::string>& ids);
  // Ends a hold: the report is there to take again, or handed over and gone.
  void release(const std::string& id, bool delivered);
  void note_tokens(const std::string& id, std::uint64_t tokens);
  void note_finished(const std::string& id, AgentStatus status);
  void broadcast();
  void notify_done();
  // Reports that end unread: into the parent's transcript, so they are not lost.
  std::expected<void, SubagentError> keep_unread(const Taken& unread);
  // Stops the runs and waits for each to end.
  void stop_and_join(const std::vector<std::shared_ptr<Run>>& runs);

  // Lock order. mutex_ guards the state below it (waits for a run's end wait
  // on it too) and is taken alone, except under the broadcast's own lock:
  // the list sent is read there, so lists go out in order. threads_mutex_ -> a Run's mutex: a run whose thread cannot
  // start is finished there; finished runs are also joined under it, and
  // their threads take mutex_ and the broadcast's lock, never threads_mutex_.
  // No lock is held while a run is stopped (its abort token's callbacks
  // cancel the child's turn and wake FairPermits), nor while a run is joined
  // other than there.
  config_types::SubagentLimits limits_;
  FairPermits permits_;
  std::atomic<std::uint64_t> next_id_{1};

  mutable std::mutex mutex_;
  std::condition_variable done_cv_;  // a run ended
  std::optional<core::SessionBuilder> parent_builder_;
  bool closed_ = false;
  std::map<std::string, Entry, std::less<>> runs_;
  std::set<std::string> children_;
  std::map<std::string, std::filesystem::path, std::less<>> transcripts_;
  std::vector<AgentProgress> progress_;
  support::Broadcast<std::vector<AgentProgress>> progress_changes_;

  // Every run not yet joined, so reset and shutdown can wait for them.
  std::mutex threads_mutex_;
  std::vector<std::shared_ptr<Run>> threads_;
};

}  // namespace vesk::subagent
