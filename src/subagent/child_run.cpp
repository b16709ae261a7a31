#include "subagent/child_run.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "protocol/message.hpp"
#include "support/channel.hpp"
#include "support/deadline.hpp"
#include "support/thread_start.hpp"

namespace vesk::subagent {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

AgentReport plain_report(const Run& run, std::string summary, AgentStatus status) {
  return AgentReport{run.id, run.task, std::move(summary), {}, {}, std::nullopt, status};
}

// The child's session runs providers and tools that may throw: what escapes
// it loses this run, not the process, and travels on as a value.
template <class F>
auto guarded(F&& call) -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    return std::forward<F>(call)();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

class PermitGuard {
 public:
  explicit PermitGuard(FairPermits& permits) : permits_(permits) {}
  ~PermitGuard() { permits_.release(); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  FairPermits& permits_;
};

// How a turn that ran ends up in the report; the outcome is the turn's own.
void judge(const Run& run, const std::expected<core::TurnOutcome, core::CoreError>& outcome, bool timed_out,
           const config_types::SubagentLimits& limits, AgentReport& report) {
  if (run.stopped()) {
    report.status = AgentStatus::Cancelled;
    report.summary = "the subagent was stopped";
  } else if (timed_out) {
    report.status = AgentStatus::TimedOut;
    report.summary = fmt::format("the subagent ran past its {}ms budget and was stopped", limits.timeout_millis);
  } else if (outcome && outcome->stop_reason.kind == protocol::StopReason::Cancelled && run.cancelled_by_parent()) {
    // What the child said before the cancel is a fragment, not its answer.
    report.status = AgentStatus::Cancelled;
    report.summary = "the parent turn was cancelled while this subagent ran";
  } else if (outcome) {
    report.usage = outcome->usage;
    report.summary = outcome->message.role == protocol::Role::assistant ? outcome->message.text()
                                                                        : std::string("the subagent produced no reply");
  } else {
    report.status = AgentStatus::Failed;
    report.summary = fmt::format("the subagent failed: {}", outcome.error().message());
  }
}

}  // namespace

std::expected<AgentReport, std::string> run_child(Run& run, core::SessionBuilder builder,
                                                  const support::CancelToken& cancel, FairPermits& permits,
                                                  const config_types::SubagentLimits& limits, const ChildHooks& hooks) {
  // The spawning turn's cancel aborts the run; from then on every wait of the
  // run and its child's turn end through the run's abort token.
  const auto parent_watch = cancel.on_cancel([&run] { run.parent_cancelled(); });
  const bool permitted = permits.acquire(run.abort_token());
  if (!permitted || run.aborted()) {
    if (permitted) permits.release();
    if (run.stopped()) return plain_report(run, "the subagent was stopped before it started", AgentStatus::Cancelled);
    return plain_report(run, "the parent turn was cancelled before this subagent started", AgentStatus::Cancelled);
  }
  const PermitGuard permit(permits);

  auto [updates_tx, updates_rx] = support::channel<core::TurnUpdate>();
  auto built = guarded([&] { return std::move(builder).updates(std::move(updates_tx)).build(); });
  if (!built) return std::unexpected(std::move(built.error()));
  if (!*built) {
    return plain_report(run, fmt::format("the subagent session could not be opened: {}", built->error().message()),
                        AgentStatus::Failed);
  }
  std::unique_ptr<core::Session> session = std::move(**built);
  hooks.opened(session->id());

  auto updates = std::make_shared<support::Receiver<core::TurnUpdate>>(std::move(updates_rx));
  auto pump = support::start_thread("vesk-pump-" + run.id, [&hooks, updates] {
    while (auto update = updates->recv()) {
      if (auto* usage = std::get_if<core::TurnUpdate::Usage>(&update->value)) hooks.tokens(usage->usage.input_tokens);
    }
  });
  if (!pump) return std::unexpected(std::move(pump.error()));
  // Ends the child's session before its update pump, whichever way this returns.
  struct Close {
    std::unique_ptr<core::Session>& session;
    std::jthread& pump;
    ~Close() {
      session.reset();  // closes the update channel, which ends the pump
      pump.join();
    }
  } close{session, *pump};

  std::string transcript;
  if (const auto& path = session->rollout_path()) {
    transcript = path->string();
    hooks.recorded(*path);
  }

  const auto budget = milliseconds(std::min<std::uint64_t>(limits.timeout_millis, std::uint64_t{1} << 40));
  auto limit = support::Deadline::start(steady_clock::now() + budget, run.abort_token());
  if (!limit) {
    return plain_report(run, fmt::format("the subagent could not keep its time budget: {}", limit.error()),
                        AgentStatus::Failed);
  }
  // Reserved first, so a cancel that comes before the turn begins still reaches it.
  const std::uint64_t ticket = session->cancel_control().reserve();
  auto child_cancel = limit->token().on_cancel(session->canceller());
  auto outcome =
      guarded([&] { return session->run_turn(protocol::Message::of_text(protocol::Role::user, run.task), ticket); });
  child_cancel = support::CancelCallback();
  const bool timed_out = limit->passed();
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  AgentReport report{run.id, run.task, {}, transcript, {}, session->id(), AgentStatus::Completed};
  judge(run, *outcome, timed_out, limits, report);
  return report;
}

}  // namespace vesk::subagent
