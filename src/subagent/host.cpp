/*
 * Runs each spawned subagent task on its own thread, with a child session built from a copy of the
 * one attached parent builder, and turns the child's single turn into an AgentReport. spawn_titled
 * registers the run in aborts_, progress_, slots_ and runs_ before its thread starts; run_body
 * then waits for a FairPermits permit, runs the turn under a time budget and finishes the Run.
 * Finishing wakes done_cv_, which is what collect, collect_within and collect_ready wait on as
 * they take reports out of slots_. Each map has its own mutex, and progress changes are broadcast
 * to subscribers and shown as task snapshots. reset and shutdown stop and join every run and
 * append reports nobody took to the parent's rollout file.
 */
#include "subagent/host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/rollout.hpp"
#include "core/store.hpp"
#include "subagent/run.hpp"
#include "support/cancel_wait.hpp"
#include "support/deadline.hpp"
#include "support/logging.hpp"
#include "support/rfc3339.hpp"
#include "support/thread_start.hpp"

namespace vesk::subagent {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Every id this host makes is this prefix plus a counter, for example "agent_3"; owns claims ids
// by it, and restore reads the digits after it.
constexpr std::string_view kPrefix = "agent_";

auto log() { return support::logging::logger("vesk_subagent::host"); }

// The number after the last "_": digits with one leading "+" allowed, no overflow.
std::optional<std::uint64_t> id_number(std::string_view id) {
  const auto underscore = id.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  // Examples: "agent_12" gives 12 and "agent_+7" gives 7, while "agent_", "agent_x", "agent_++3"
  // and "agent_1x" give nullopt. A value past 2^64-1 makes from_chars report out of range, which
  // also gives nullopt.
  std::string_view digits = id.substr(underscore + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A report for a run that never produced a turn result: it has no transcript path, default usage
// and no child session id.
AgentReport plain_report(const std::string& id, const std::string& task, std::string summary, AgentStatus status) {
  return AgentReport{id, task, std::move(summary), {}, {}, std::nullopt, status};
}

}  // namespace

std::string_view status_text(AgentStatus status) {
  switch (status) {
    case AgentStatus::Completed:
      return "completed";
    case AgentStatus::Failed:
      return "failed";
    case AgentStatus::TimedOut:
      return "timed_out";
    case AgentStatus::Cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the four enumerators.
  return "failed";
}

std::string SubagentError::message() const {
  switch (kind) {
    case Kind::Unconfigured:
      return "subagents are not configured for this session";
    case Kind::NoSuchAgent:
      return fmt::format("no subagent named `{}`", detail);
    case Kind::Lost:
      return fmt::format("the subagent task panicked: {}", detail);
    case Kind::Cancelled:
      return "subagent wait cancelled";
  }
  // Any kind not listed above gets an empty message.
  return {};
}

// Used by keep_unread to record a report nobody took in the parent's transcript, with the status
// written as its text form.
protocol::SessionEvent end_event(const protocol::TurnId& turn, const AgentReport& report) {
  return protocol::events::SubagentEnd{turn,           report.agent_id, report.session, std::string(status_text(report.status)),
                                       report.summary, report.usage};
}

// Clamped so that a max_concurrent of 0 still admits one run at a time.
SubagentHost::SubagentHost(config_types::SubagentLimits limits)
    : limits_(limits), permits_(std::max<std::size_t>(1, limits.max_concurrent)) {}

// Stops and joins every run thread before the members they use are destroyed.
SubagentHost::~SubagentHost() { shutdown(); }

void SubagentHost::attach(core::SessionBuilder builder) {
  // Copies handed to children never carry the parent's resumed value.
  builder.resumed.reset();
  std::lock_guard lock(builder_mutex_);
  // The first builder attached wins; later ones are dropped.
  if (!parent_builder_) parent_builder_ = std::move(builder);
}

bool SubagentHost::attached() const {
  std::lock_guard lock(builder_mutex_);
  return parent_builder_.has_value();
}

std::expected<std::string, SubagentError> SubagentHost::spawn_titled(const protocol::SessionId& parent,
                                                                     std::string task, std::optional<std::string> title,
                                                                     support::CancelToken cancel,
                                                                     std::optional<protocol::TurnId> turn) {
  std::optional<core::SessionBuilder> builder;
  {
    std::lock_guard lock(builder_mutex_);
    if (!parent_builder_ || closed_) return std::unexpected(SubagentError{SubagentError::Kind::Unconfigured, {}});
    // Copied under the lock, so each child gets its own builder even when several spawns race.
    builder = *parent_builder_;
  }
  builder->parent = parent;
  // The child writes its own transcript and reports to no front end of the parent's.
  builder->transcript = nullptr;
  builder->update_sender.reset();

  // fetch_add gives each concurrent spawn a distinct number.
  const std::string id = fmt::format("{}{}", kPrefix, next_id_.fetch_add(1));
  auto run = std::make_shared<Run>(id, task, parent, std::move(turn));
  {
    std::lock_guard lock(aborts_mutex_);
    // Registered in aborts_, progress_ and slots_ before the thread starts, so a run that ends at
    // once can still be killed, shown and collected.
    aborts_[id] = run;
  }
  {
    std::lock_guard lock(progress_mutex_);
    progress_.push_back(AgentProgress{id, task, std::move(title), 0, std::nullopt});
  }
  broadcast();
  {
    std::lock_guard lock(slots_mutex_);
    slots_[id] = Slot{task, run};
  }
  {
    std::lock_guard lock(runs_mutex_);
    // Runs that ended are joined here, so the list stays short.
    std::erase_if(runs_, [](const std::shared_ptr<Run>& r) {
      if (!r->finished()) return false;
      // Joining a finished run does not block for long; only the runs that are still going remain
      // in the list.
      r->join();
      return true;
    });
    runs_.push_back(run);
    // The shared_ptr kept in runs_ holds the Run alive until its thread has been joined.
    Run* raw = run.get();
    auto thread = support::start_thread("vesk-" + id, [this, raw, b = std::move(*builder), cancel]() mutable {
      run_body(*raw, std::move(b), cancel);
    });
    if (thread) {
      run->thread = std::move(*thread);
    } else {
      // With no thread, the run is finished with the start error, so a collect of it returns Lost
      // instead of waiting forever.
      run->finish(std::nullopt, thread.error());
    }
  }
  // Returned even when the thread could not start; the failure shows up when the report is
  // collected.
  return id;
}

void SubagentHost::run_body(Run& run, core::SessionBuilder builder, const support::CancelToken& cancel) {
  std::optional<AgentReport> report;
  std::string lost;
  try {
    report = run_one(run, std::move(builder), cancel);
  } catch (const std::exception& e) {
    // An exception from run_one becomes the lost text, which collect reports as Kind::Lost.
    lost = e.what();
  }
  // Ended before the progress says so: whoever sees the status can take the report.
  std::optional<AgentReport> shown = report;
  run.finish(std::move(report), std::move(lost));
  notify_done();
  // Only a run with a report gets a final status; a lost run's progress entry keeps none.
  if (shown) {
    note_tokens(run.id, shown->usage.input_tokens);
    note_finished(run.id, shown->status);
  }
}

AgentReport SubagentHost::run_one(Run& run, core::SessionBuilder builder, const support::CancelToken& cancel) {
  // The spawning turn's cancel aborts the run; from then on every wait of the
  // run and its child's turn end through the run's abort token.
  const auto parent_watch = cancel.on_cancel([&run] { run.parent_cancelled(); });
  // The wait uses the run's abort token, so a kill, reset or parent cancel frees a run still
  // queued for a permit.
  const bool permitted = permits_.acquire(run.abort_token());
  // A permit won at the same moment as an abort is handed back at once.
  if (!permitted || run.aborted()) {
    if (permitted) permits_.release();
    // stopped marks a kill or reset; any other abort came from the parent turn's cancel.
    if (run.stopped()) return plain_report(run.id, run.task, "the subagent was stopped before it started", AgentStatus::Cancelled);
    return plain_report(run.id, run.task, "the parent turn was cancelled before this subagent started",
                        AgentStatus::Cancelled);
  }
  // Gives the permit back on every return and on exceptions, from here on.
  struct PermitGuard {
    FairPermits& permits;
    ~PermitGuard() { permits.release(); }
  } permit{permits_};

  auto [updates_tx, updates_rx] = support::channel<core::TurnUpdate>();
  // The session sends its turn updates into this channel; the pump thread below drains the other
  // end.
  auto built = std::move(builder).updates(std::move(updates_tx)).build();
  if (!built) {
    return plain_report(run.id, run.task, fmt::format("the subagent session could not be opened: {}", built.error().message()),
                        AgentStatus::Failed);
  }
  std::unique_ptr<core::Session> session = std::move(*built);
  // Lets is_child recognise the child session by its id.
  adopt(session->id());

  auto updates = std::make_shared<support::Receiver<core::TurnUpdate>>(std::move(updates_rx));
  auto pumping = support::start_thread("vesk-agent-pump", [this, id = run.id, updates] {
    while (auto update = updates->recv()) {
      // Only usage updates are used; each one replaces the shown token count with the latest
      // input_tokens rather than adding to it.
      if (auto* usage = std::get_if<core::TurnUpdate::Usage>(&update->value)) note_tokens(id, usage->usage.input_tokens);
    }
  });
  if (!pumping) {
    // On this return the unique_ptr destroys the session; there is no pump to join yet.
    return plain_report(run.id, run.task, fmt::format("the subagent session could not be run: {}", pumping.error()),
                        AgentStatus::Failed);
  }
  std::jthread pump = std::move(*pumping);
  // Ends the child's session before its update pump, whichever way this returns.
  auto close = [&] {
    session.reset();  // closes the update channel, which ends the pump
    pump.join();
  };

  std::string transcript;
  if (const auto& path = session->rollout_path()) {
    transcript = path->string();
    std::lock_guard lock(transcripts_mutex_);
    transcripts_[run.id] = *path;
  }

  // The cap keeps now() + budget representable: 2^40 ms is about 34.8 years.
  const auto budget = milliseconds(std::min<std::uint64_t>(limits_.timeout_millis, std::uint64_t{1} << 40));
  // The deadline is started with the abort token, and its own token (used below) is what cancels
  // the child's turn, so a passed budget and an abort reach the turn the same way.
  auto limit = support::Deadline::start(steady_clock::now() + budget, run.abort_token());
  if (!limit) {
    close();
    return plain_report(run.id, run.task, fmt::format("the subagent could not keep its time budget: {}", limit.error()),
                        AgentStatus::Failed);
  }
  // Reserved first, so a cancel that comes before the turn begins still reaches it.
  const std::uint64_t ticket = session->cancel_control().reserve();
  auto child_cancel = limit->token().on_cancel(session->canceller());

  std::optional<std::expected<core::TurnOutcome, core::CoreError>> outcome;
  std::string thrown;
  try {
    outcome = session->run_turn(protocol::Message::of_text(protocol::Role::user, run.task), ticket);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  // Drops the cancel callback before the session can be destroyed, so a late deadline or abort
  // does not call into a closed session.
  child_cancel = support::CancelCallback();
  // Read right after the turn ends, so time spent classifying cannot turn a finished run into a
  // timeout.
  const bool timed_out = limit->passed();
  if (!outcome) {
    close();
    // Rethrown as runtime_error carrying the message; run_body catches it and the run ends as
    // lost.
    throw std::runtime_error(thrown);
  }

  AgentReport report{run.id, run.task, {}, transcript, {}, session->id(), AgentStatus::Completed};
  // The checks go from most to least decisive: a kill that lands after the budget passed still
  // reports Cancelled, not TimedOut. Usage is filled in only on the success path.
  if (run.stopped()) {
    report.status = AgentStatus::Cancelled;
    report.summary = "the subagent was stopped";
  } else if (timed_out) {
    report.status = AgentStatus::TimedOut;
    report.summary = fmt::format("the subagent ran past its {}ms budget and was stopped", limits_.timeout_millis);
  } else if (*outcome && (*outcome)->stop_reason.kind == protocol::StopReason::Cancelled && run.cancelled_by_parent()) {
    // What the child said before the cancel is a fragment, not its answer.
    report.status = AgentStatus::Cancelled;
    report.summary = "the parent turn was cancelled while this subagent ran";
  } else if (*outcome) {
    report.usage = (*outcome)->usage;
    // Only an assistant message counts as the reply; any other role gets the fixed text.
    report.summary = (*outcome)->message.role == protocol::Role::assistant ? (*outcome)->message.text()
                                                                           : std::string("the subagent produced no reply");
  } else {
    report.status = AgentStatus::Failed;
    report.summary = fmt::format("the subagent failed: {}", outcome->error().message());
  }
  close();
  return report;
}

// Removing the slot lets just one wait hold a run at a time; an id held by another wait is also
// NoSuchAgent.
std::expected<Slot, SubagentError> SubagentHost::take_slot(const std::string& id) {
  std::lock_guard lock(slots_mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::unexpected(SubagentError{SubagentError::Kind::NoSuchAgent, id});
  Slot slot = std::move(it->second);
  slots_.erase(it);
  return slot;
}

void SubagentHost::return_slot(const std::string& id, Slot slot) {
  std::lock_guard lock(slots_mutex_);
  slots_[id] = std::move(slot);
}

// Numeric order, not map byte order: byte order would put agent_10 before agent_2. Ids with no
// number sort as the maximum, and stable_sort keeps their byte order among themselves.
std::vector<std::string> SubagentHost::outstanding() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(slots_mutex_);
    for (const auto& [id, slot] : slots_) ids.push_back(id);
  }
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return id_number(a).value_or(std::numeric_limits<std::uint64_t>::max()) <
           id_number(b).value_or(std::numeric_limits<std::uint64_t>::max());
  });
  return ids;
}

// After delivery kill no longer finds the run, and reset does not stop it through this map.
void SubagentHost::forget_abort(const std::string& id) {
  std::lock_guard lock(aborts_mutex_);
  aborts_.erase(id);
}

// An id with no entry, for example after reset cleared the list, changes nothing, but a broadcast
// still goes out.
void SubagentHost::note_tokens(const std::string& id, std::uint64_t tokens) {
  {
    std::lock_guard lock(progress_mutex_);
    auto it = std::find_if(progress_.begin(), progress_.end(), [&](const auto& p) { return p.agent_id == id; });
    if (it != progress_.end()) it->tokens = tokens;
  }
  broadcast();
}

void SubagentHost::note_finished(const std::string& id, AgentStatus status) {
  {
    std::lock_guard lock(progress_mutex_);
    auto it = std::find_if(progress_.begin(), progress_.end(), [&](const auto& p) { return p.agent_id == id; });
    if (it != progress_.end()) it->status = status;
  }
  broadcast();
}

void SubagentHost::adopt(const protocol::SessionId& session) {
  std::lock_guard lock(children_mutex_);
  // Stored by string form; is_child compares the same form.
  children_.insert(session.to_string());
}

bool SubagentHost::is_child(const protocol::SessionId& session) const {
  std::lock_guard lock(children_mutex_);
  return children_.contains(session.to_string());
}

std::vector<AgentProgress> SubagentHost::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void SubagentHost::broadcast() {
  // Passes a function that copies the current list under progress_mutex_.
  progress_changes_.publish([this] { return progress(); });
}

support::Receiver<std::vector<AgentProgress>> SubagentHost::subscribe() {
  return progress_changes_.subscribe([this] { return progress(); });
}

// Only the path lookup is under the lock; the file is read from offset 0 without it, and only each
// envelope's event is kept.
std::expected<std::vector<protocol::SessionEvent>, std::string> SubagentHost::transcript(const std::string& id) const {
  std::filesystem::path path;
  {
    std::lock_guard lock(transcripts_mutex_);
    auto it = transcripts_.find(id);
    if (it == transcripts_.end()) return std::unexpected(fmt::format("no recorded transcript for subagent `{}`", id));
    path = it->second;
  }
  auto envelopes = core::read_log_from(path, 0);
  if (!envelopes) return std::unexpected(envelopes.error().message());
  std::vector<protocol::SessionEvent> events;
  for (auto& e : *envelopes) events.push_back(std::move(e.event));
  return events;
}

void SubagentHost::stop_and_join(const std::vector<std::shared_ptr<Run>>& runs) {
  // All runs are told to stop before any is joined, so they wind down together instead of one
  // after another.
  for (const auto& run : runs) run->stop();
  for (const auto& run : runs) run->join();
}

// Each map is emptied under its own lock and then handled with no lock held, because stopping and
// joining run callbacks and wait for threads that take these locks.
void SubagentHost::reset() {
  std::map<std::string, std::shared_ptr<Run>, std::less<>> aborts;
  {
    std::lock_guard lock(aborts_mutex_);
    aborts.swap(aborts_);
  }
  std::map<std::string, Slot, std::less<>> slots;
  {
    std::lock_guard lock(slots_mutex_);
    slots.swap(slots_);
  }
  std::vector<std::shared_ptr<Run>> runs;
  for (auto& [id, run] : aborts) runs.push_back(run);
  // A run can appear more than once here, since the same Run sits in aborts_, slots_ and runs_.
  for (auto& [id, slot] : slots) runs.push_back(slot.run);
  {
    std::lock_guard lock(runs_mutex_);
    for (auto& run : runs_) runs.push_back(run);
    runs_.clear();
  }
  stop_and_join(runs);
  // Runs after the joins, so each untaken run has its final result when it is written.
  keep_unread({std::make_move_iterator(slots.begin()), std::make_move_iterator(slots.end())});
  {
    std::lock_guard lock(progress_mutex_);
    // Clears restored entries too, so subscribers get an empty list.
    progress_.clear();
  }
  broadcast();
}

void SubagentHost::keep_unread(std::vector<std::pair<std::string, Slot>> slots) {
  std::optional<core::SessionBuilder> builder;
  {
    std::lock_guard lock(builder_mutex_);
    builder = parent_builder_;
  }
  // Without a builder or config there is no home directory to find the parent's transcript in, so
  // nothing is written.
  if (!builder || !builder->config) return;
  const paths::AbsPath cwd = builder->cwd ? *builder->cwd : builder->config->workspace;
  for (auto& [id, slot] : slots) {
    auto result = slot.run->result();
    // A lost run has no report to write and is skipped.
    if (!result) continue;
    const auto dir = core::session_dir(builder->config->home, cwd, slot.run->parent);
    const auto path = std::filesystem::path(dir.str()) / core::kRolloutFileName;
    // The parent's own recorder may still hold the file: one whole line per
    // write keeps both writers' lines intact.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A run spawned without a turn is recorded under a newly made turn id.
    const protocol::TurnId turn = slot.run->turn.value_or(protocol::TurnId::new_v7());
    const std::string line = protocol::write_line(
        {support::format_rfc3339(std::chrono::system_clock::now()), end_event(turn, *result)});
    // A short or failed write is logged; the remaining reports are still written.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      log()->warn("an unread subagent report was not kept agent={}", id);
    }
    ::close(fd);
  }
}

void SubagentHost::restore(const std::string& id, std::string task, std::optional<std::string> title,
                           std::optional<AgentStatus> status, std::optional<std::filesystem::path> transcript) {
  // Moves next_id_ past a restored id so new spawns do not reuse it: restoring "agent_7" leaves
  // next_id_ at 8 or more.
  if (std::string_view(id).starts_with(kPrefix)) {
    std::string_view digits = std::string_view(id).substr(kPrefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
        n < std::numeric_limits<std::uint64_t>::max()) {
      std::uint64_t current = next_id_.load();
      // On failure compare_exchange_weak reloads current; the loop stops once another thread has
      // already set a value of n + 1 or more.
      while (current < n + 1 && !next_id_.compare_exchange_weak(current, n + 1)) {
      }
    }
  }
  // Restored runs only get a progress entry and possibly a transcript path; with no slot or abort
  // entry they cannot be collected or killed.
  if (transcript) {
    std::lock_guard lock(transcripts_mutex_);
    transcripts_[id] = *transcript;
  }
  {
    std::lock_guard lock(progress_mutex_);
    progress_.push_back(AgentProgress{id, std::move(task), std::move(title), 0, status});
  }
  broadcast();
}

void SubagentHost::shutdown() {
  {
    std::lock_guard lock(builder_mutex_);
    // closed_ is set before reset, so spawn_titled refuses new runs from now on; a second call
    // returns at once.
    if (closed_) return;
    closed_ = true;
  }
  reset();
  // The builder's registry holds the host's own contributors: letting it go
  // lets the host go.
  std::lock_guard lock(builder_mutex_);
  parent_builder_.reset();
}

void SubagentHost::notify_done() {
  { std::lock_guard lock(done_mutex_); }
  done_cv_.notify_all();
}

namespace {

// Slots a wait took; whatever is still in it goes back when it ends.
class HeldSlots {
 public:
  // Returns every slot still listed when a wait leaves, including by early return or exception;
  // emptying held first marks those slots as consumed.
  explicit HeldSlots(SubagentHost& host) : host_(host) {}
  ~HeldSlots() {
    for (auto& [id, slot] : held) host_.return_slot(id, std::move(slot));
  }
  HeldSlots(const HeldSlots&) = delete;
  HeldSlots& operator=(const HeldSlots&) = delete;
  std::vector<std::pair<std::string, Slot>> held;

 private:
  SubagentHost& host_;
};

}  // namespace

std::expected<AgentReport, SubagentError> SubagentHost::collect(const std::string& id,
                                                                const support::CancelToken& cancel) {
  // Taking the slot hides the run from outstanding and from other waits while this one waits.
  auto slot = take_slot(id);
  if (!slot) return std::unexpected(slot.error());
  HeldSlots held(*this);
  held.held.emplace_back(id, std::move(*slot));
  Run& run = *held.held.front().second.run;
  // A run that ended is taken even when the wait was cancelled as it did.
  if (support::wait_until(done_mutex_, done_cv_, steady_clock::time_point::max(), cancel,
                          [&] { return run.finished(); }) == support::WaitOutcome::cancelled &&
      !run.finished()) {
    return std::unexpected(SubagentError{SubagentError::Kind::Cancelled, {}});
  }
  auto result = held.held.front().second.run->result();
  // The slot is consumed here even for a lost run, so a Lost error cannot be collected again.
  held.held.clear();
  forget_abort(id);
  if (!result) return std::unexpected(SubagentError{SubagentError::Kind::Lost, result.error()});
  return *result;
}

std::expected<SubagentHost::Collected, SubagentError> SubagentHost::collect_within(
    const std::vector<std::string>& ids, milliseconds wait, const support::CancelToken& cancel) {
  // Taking is all or nothing: if any id is unknown or held, the slots already taken go back when
  // held is destroyed.
  HeldSlots held(*this);
  for (const auto& id : ids) {
    auto slot = take_slot(id);
    if (!slot) return std::unexpected(slot.error());
    held.held.emplace_back(id, std::move(*slot));
  }
  // An empty id list returns an empty result without waiting.
  if (held.held.empty()) return Collected{};
  auto any_finished = [&] {
    return std::any_of(held.held.begin(), held.held.end(), [](const auto& p) { return p.second.run->finished(); });
  };
  // Running out of time is not an error; every run then comes back as pending.
  if (support::wait_until(done_mutex_, done_cv_, steady_clock::now() + wait, cancel, any_finished) ==
          support::WaitOutcome::cancelled &&
      !any_finished()) {
    return std::unexpected(SubagentError{SubagentError::Kind::Cancelled, {}});
  }
  // Which ended is decided once, so a run ending now is pending, not half-taken.
  std::vector<bool> ended;
  std::optional<std::string> lost;
  for (const auto& [id, slot] : held.held) {
    ended.push_back(slot.run->finished());
    if (ended.back()) {
      if (auto result = slot.run->result(); !result) lost = result.error();
    }
  }
  // A lost run fails the call; the finished reports stay for a later collect.
  if (lost) return std::unexpected(SubagentError{SubagentError::Kind::Lost, *lost});
  Collected out;
  std::vector<std::pair<std::string, Slot>> keep;
  // Example: with ids a, b, c and only b ended, reports holds b's report, pending is [a, c], and a
  // and c go back to slots_ when held is destroyed.
  for (std::size_t i = 0; i < held.held.size(); ++i) {
    auto& [id, slot] = held.held[i];
    if (ended[i]) {
      forget_abort(id);
      out.reports.push_back(*slot.run->result());
    } else {
      out.pending.push_back(id);
      keep.emplace_back(id, std::move(slot));
    }
  }
  held.held = std::move(keep);
  return out;
}

std::vector<AgentReport> SubagentHost::collect_ready() {
  std::vector<std::pair<std::string, Slot>> ready;
  {
    std::lock_guard lock(slots_mutex_);
    // Finished runs are picked out under one hold of slots_mutex_, so a concurrent wait cannot
    // take them halfway.
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.run->finished()) {
        ready.emplace_back(it->first, std::move(it->second));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<AgentReport> reports;
  for (auto& [id, slot] : ready) {  // the map keeps byte order
    forget_abort(id);
    auto result = slot.run->result();
    if (result) {
      reports.push_back(std::move(*result));
    } else {
      // Unlike collect, a lost run here becomes a Failed report instead of an error.
      reports.push_back(plain_report(id, slot.task, fmt::format("the subagent task was lost: {}", result.error()),
                                     AgentStatus::Failed));
    }
  }
  return reports;
}

// Claims any id with the prefix, restored or not.
bool SubagentHost::owns(std::string_view id) const { return id.starts_with(kPrefix); }

namespace {

tasks::TaskSnapshot snapshot_of(const AgentProgress& p) {
  tasks::TaskState state = tasks::TaskState::running();
  // Only Cancelled maps to killed; Completed, Failed and TimedOut all show as exited with code 0.
  if (p.status) state = *p.status == AgentStatus::Cancelled ? tasks::TaskState::killed() : tasks::TaskState::exited(0);
  return tasks::TaskSnapshot{p.agent_id, "subagent", p.task, state};
}

}  // namespace

std::vector<tasks::TaskSnapshot> SubagentHost::snapshots() const {
  std::vector<tasks::TaskSnapshot> out;
  // progress() copies the list under the lock, so the conversion runs without it.
  for (const auto& p : progress()) out.push_back(snapshot_of(p));
  return out;
}

std::optional<tasks::TaskSnapshot> SubagentHost::snapshot(std::string_view id) const {
  std::lock_guard lock(progress_mutex_);
  for (const auto& p : progress_) {
    if (p.agent_id == id) return snapshot_of(p);
  }
  return std::nullopt;
}

std::optional<tasks::TakenOutput> SubagentHost::take_output(std::string_view id) {
  std::lock_guard lock(progress_mutex_);
  for (const auto& p : progress_) {
    if (p.agent_id != id) continue;
    // Gives status text only and takes no report; an unknown id gives nullopt.
    if (!p.status) return tasks::TakenOutput{fmt::format("subagent {} is still working", id), 0};
    return tasks::TakenOutput{
        fmt::format("subagent {} {} — `collect_agent` has its report", id, status_text(*p.status)), 0};
  }
  return std::nullopt;
}

bool SubagentHost::kill(std::string_view id) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(aborts_mutex_);
    auto it = aborts_.find(id);
    // Only runs whose report has not been delivered can be found here.
    if (it == aborts_.end()) return false;
    run = it->second;
  }
  // A run that already ended keeps the status it ended with.
  if (run->stop()) {
    note_finished(std::string(id), AgentStatus::Cancelled);
  }
  // True for any id found, including a run that had already ended.
  return true;
}

}  // namespace vesk::subagent
