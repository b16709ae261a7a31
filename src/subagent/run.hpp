// Run: one subagent run as the host keeps it — its thread, the token that
// stops its child, and its report once it ended. Everything that should end
// the child (a kill or reset, the spawning turn's cancel) fires the run's
// abort token; the child's turn is cancelled from that token's callback.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "protocol/ids.hpp"
#include "subagent/host.hpp"
#include "support/cancel_token.hpp"

namespace vesk::subagent {

class Run {
 public:
  Run(std::string id, std::string task, protocol::SessionId parent, std::optional<protocol::TurnId> turn)
      : id(std::move(id)), task(std::move(task)), parent(std::move(parent)), turn(std::move(turn)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const std::string id;
  const std::string task;
  const protocol::SessionId parent;
  const std::optional<protocol::TurnId> turn;

  bool finished() const { return done_.load(); }

  // Fires on a stop and on the spawning turn's cancel.
  support::CancelToken abort_token() const { return abort_.token(); }
  bool aborted() const { return abort_.cancelled(); }

  // Asks the run to stop: before its child exists it ends at once, after
  // that the child's turn is cancelled. Gives false when it had already ended.
  bool stop();
  bool stopped() const;

  // The spawning turn was cancelled (called from its token's callback).
  void parent_cancelled();
  bool cancelled_by_parent() const { return cancelled_by_parent_.load(); }

  // Its report, or why there is none (the run was lost).
  void finish(std::expected<AgentReport, std::string> result);
  // After finished(): the report, or why there is none.
  std::expected<AgentReport, std::string> result() const;

  // Waits for the run's thread, unless called on it.
  void join();
  std::jthread thread;

 private:
  support::CancelSource abort_;
  std::atomic<bool> done_{false};
  std::atomic<bool> cancelled_by_parent_{false};
  mutable std::mutex mutex_;  // stopped_, result_; a leaf: nothing is taken under it
  bool stopped_ = false;
  std::expected<AgentReport, std::string> result_ = std::unexpected(std::string());
};

}  // namespace vesk::subagent
