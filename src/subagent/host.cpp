#include "subagent/host.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/rollout.hpp"
#include "subagent/child_run.hpp"
#include "subagent/run.hpp"
#include "subagent/unread_reports.hpp"
#include "support/logging.hpp"
#include "support/thread_start.hpp"

namespace vesk::subagent {

namespace {

auto log() { return support::logging::logger("vesk_subagent::host"); }

// The number after the last "_": digits with one leading "+" allowed, no overflow.
std::optional<std::uint64_t> id_number(std::string_view id) {
  const auto underscore = id.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view digits = id.substr(underscore + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The number of an id of the form this host gives out: `prefix`, then the
// number, with no other "_".
std::optional<std::uint64_t> own_number(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.rfind('_') != prefix.size() - 1) return std::nullopt;
  return id_number(id);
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
    case Kind::NotKept:
      return fmt::format("an unread subagent report was not kept: {}", detail);
  }
  return {};
}

protocol::SessionEvent end_event(const protocol::TurnId& turn, const AgentReport& report) {
  return protocol::events::SubagentEnd{turn,           report.agent_id, report.session, std::string(status_text(report.status)),
                                       report.summary, report.usage};
}

SubagentHost::SubagentHost(config_types::SubagentLimits limits)
    : limits_(limits), permits_(std::max<std::size_t>(1, limits.max_concurrent)) {}

SubagentHost::~SubagentHost() { (void)shutdown(); }  // each report not kept was logged

void SubagentHost::attach(core::SessionBuilder builder) {
  builder.resumed.reset();
  std::lock_guard lock(mutex_);
  if (!parent_builder_) parent_builder_ = std::move(builder);
}

bool SubagentHost::attached() const {
  std::lock_guard lock(mutex_);
  return parent_builder_.has_value();
}

std::expected<std::string, SubagentError> SubagentHost::spawn_titled(const protocol::SessionId& parent,
                                                                     std::string task, std::optional<std::string> title,
                                                                     support::CancelToken cancel,
                                                                     std::optional<protocol::TurnId> turn) {
  std::optional<core::SessionBuilder> builder;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    if (!parent_builder_ || closed_) return std::unexpected(SubagentError{SubagentError::Kind::Unconfigured, {}});
    builder = *parent_builder_;
    run = std::make_shared<Run>(fmt::format("{}{}", kIdPrefix, next_id_.fetch_add(1)), task, parent, std::move(turn));
    runs_[run->id] = Entry{run};
    progress_.push_back(AgentProgress{run->id, task, std::move(title), 0, std::nullopt});
  }
  const std::string& id = run->id;
  builder->parent = parent;
  // The child writes its own transcript and reports to no front end of the parent's.
  builder->transcript = nullptr;
  builder->update_sender.reset();
  broadcast();
  {
    std::lock_guard lock(threads_mutex_);
    // Runs that ended are joined here, so the list stays short.
    std::erase_if(threads_, [](const std::shared_ptr<Run>& r) {
      if (!r->finished()) return false;
      r->join();
      return true;
    });
    threads_.push_back(run);
    Run* raw = run.get();
    auto thread = support::start_thread("vesk-" + id, [this, raw, b = std::move(*builder), cancel]() mutable {
      run_body(*raw, std::move(b), cancel);
    });
    if (thread) {
      run->thread = std::move(*thread);
    } else {
      run->finish(std::unexpected(thread.error()));
    }
  }
  return id;
}

void SubagentHost::run_body(Run& run, core::SessionBuilder builder, const support::CancelToken& cancel) {
  const ChildHooks hooks{
      [this](const protocol::SessionId& session) {
        std::lock_guard lock(mutex_);
        children_.insert(session.to_string());
      },
      [this, &run](const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        transcripts_[run.id] = path;
      },
      [this, &run](std::uint64_t tokens) { note_tokens(run.id, tokens); },
  };
  auto result = run_child(run, std::move(builder), cancel, permits_, limits_, hooks);
  // Ended before the progress says so: whoever sees the status can take the report.
  std::optional<AgentReport> shown;
  if (result) shown = *result;
  run.finish(std::move(result));
  notify_done();
  if (shown) {
    note_tokens(run.id, shown->usage.input_tokens);
    note_finished(run.id, shown->status);
  }
}

std::vector<std::string> SubagentHost::outstanding() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : runs_) {
      if (!entry.held) ids.push_back(id);
    }
  }
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return id_number(a).value_or(std::numeric_limits<std::uint64_t>::max()) <
           id_number(b).value_or(std::numeric_limits<std::uint64_t>::max());
  });
  return ids;
}

void SubagentHost::note_tokens(const std::string& id, std::uint64_t tokens) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(progress_.begin(), progress_.end(), [&](const auto& p) { return p.agent_id == id; });
    if (it != progress_.end()) it->tokens = tokens;
  }
  broadcast();
}

void SubagentHost::note_finished(const std::string& id, AgentStatus status) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(progress_.begin(), progress_.end(), [&](const auto& p) { return p.agent_id == id; });
    if (it != progress_.end()) it->status = status;
  }
  broadcast();
}

bool SubagentHost::is_child(const protocol::SessionId& session) const {
  std::lock_guard lock(mutex_);
  return children_.contains(session.to_string());
}

std::vector<AgentProgress> SubagentHost::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void SubagentHost::broadcast() {
  progress_changes_.publish([this] { return progress(); });
}

support::Receiver<std::vector<AgentProgress>> SubagentHost::subscribe() {
  return progress_changes_.subscribe([this] { return progress(); });
}

std::expected<std::vector<protocol::SessionEvent>, std::string> SubagentHost::transcript(const std::string& id) const {
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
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
  for (const auto& run : runs) run->stop();
  for (const auto& run : runs) run->join();
}

std::expected<void, SubagentError> SubagentHost::reset() {
  std::map<std::string, Entry, std::less<>> runs;
  {
    std::lock_guard lock(mutex_);
    runs.swap(runs_);
  }
  std::vector<std::shared_ptr<Run>> stopping;
  Taken unread;  // a wait that holds a report hands it over itself
  for (auto& [id, entry] : runs) {
    stopping.push_back(entry.run);
    if (!entry.held) unread.emplace_back(id, entry.run);
  }
  {
    std::lock_guard lock(threads_mutex_);
    for (auto& run : threads_) stopping.push_back(run);
    threads_.clear();
  }
  stop_and_join(stopping);
  auto kept = keep_unread(unread);
  {
    std::lock_guard lock(mutex_);
    progress_.clear();
  }
  broadcast();
  return kept;
}

std::expected<void, SubagentError> SubagentHost::keep_unread(const Taken& unread) {
  std::optional<core::SessionBuilder> builder;
  {
    std::lock_guard lock(mutex_);
    builder = parent_builder_;
  }
  if (!builder || !builder->config) return {};
  std::expected<void, SubagentError> outcome;
  for (const auto& [id, run] : unread) {
    auto result = run->result();
    if (!result) continue;
    const protocol::TurnId turn = run->turn.value_or(protocol::TurnId::new_v7());
    auto kept = keep_in_parent(*builder, run->parent, turn, *result);
    if (kept) continue;
    log()->warn("an unread subagent report was not kept agent={} error={}", id, kept.error().message());
    if (outcome) {
      outcome = std::unexpected(
          SubagentError{SubagentError::Kind::NotKept, fmt::format("{}: {}", id, kept.error().message())});
    }
  }
  return outcome;
}

void SubagentHost::restore(const std::string& id, std::string task, std::optional<std::string> title,
                           std::optional<AgentStatus> status, std::optional<std::filesystem::path> transcript) {
  // New ids are numbered past every restored one.
  if (auto n = own_number(id, kIdPrefix); n && *n < std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t current = next_id_.load();
    while (current < *n + 1 && !next_id_.compare_exchange_weak(current, *n + 1)) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (transcript) transcripts_[id] = *transcript;
    progress_.push_back(AgentProgress{id, std::move(task), std::move(title), 0, status});
  }
  broadcast();
}

std::expected<void, SubagentError> SubagentHost::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    closed_ = true;
  }
  auto stopped = reset();
  // The builder's registry holds the host's own contributors: letting it go
  // lets the host go.
  std::lock_guard lock(mutex_);
  parent_builder_.reset();
  return stopped;
}

void SubagentHost::notify_done() {
  { std::lock_guard lock(mutex_); }
  done_cv_.notify_all();
}

}  // namespace vesk::subagent
