/*
 * Builds the App and carries out its smaller state steps: construction with a working directory
 * and clock, the builder steps for MCP, notices and the banner, the banner's git diff on a
 * stoppable thread, flash ageing, the event loop's wake-up time, MCP start and sign-in notices,
 * opening a plan review, and turn bookkeeping. with_banner pushes the banner cell once and keeps
 * its inputs in BannerInputs. Later changes (start-up time, diff counts, newly listed tools)
 * rebuild it from those inputs through replace_banner. The wake-up time combines a fixed tick,
 * while anything on screen animates, with the earliest due schedule, read under the Schedules
 * lock. The times used here come from the injected clock, so a test clock can drive them.
 */
#include "tui/app.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/remembered.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "support/thread_start.hpp"
#include "support/utf8.hpp"
#include "tui/banner_diff.hpp"
#include "tui/plan_review.hpp"

namespace vesk::tui {

namespace {

std::string current_dir() {
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  // A failed or empty lookup falls back to ".", which transcript_for below treats as having no
  // working directory.
  if (error || dir.empty()) return ".";
  return dir.native();
}

Transcript transcript_for(const std::string& cwd) {
  // Only an absolute path that AbsPath accepts gives the transcript a directory; "." or rejected
  // bytes produce a default Transcript.
  if (!cwd.starts_with('/')) return {};
  auto path = paths::AbsPath::from_bytes(std::string_view(cwd));
  if (!path) return {};
  return Transcript::with_cwd(*path);
}

// How long until a loop is due. Rounded up: waking a hair early would only
// find nothing due and spin. Held at a loop's lifetime: a far (saturated) due
// time must not overflow the loop's deadline, and by then the loop has expired.
std::chrono::milliseconds until_due(Instant now, Instant due) {
  if (due <= now) return std::chrono::milliseconds(0);
  if (schedule::seconds_until(now, due) >= schedule::kLifetime) return std::chrono::seconds(schedule::kLifetime);
  // Example: 1500.2 ms ahead rounds up to 1501 ms, so the loop wakes just after the due time
  // rather than just before it.
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

}  // namespace

App::App(std::shared_ptr<conversation::Conversation> conversation, support::Sender<Update> own_updates,
         std::shared_ptr<support::Clock> clock, std::string cwd)
    : conversation(std::move(conversation)),
      own_updates(std::move(own_updates)),
      clock(std::move(clock)),
      cwd(std::move(cwd)),
      transcript(transcript_for(this->cwd)),
      schedules(std::make_shared<schedule::Schedules>(this->clock)) {
  file_search.root = this->cwd;
}

std::pair<App, support::Receiver<Update>> App::create(std::shared_ptr<conversation::Conversation> conversation) {
  // The default form reads the process's current directory and uses the system clock.
  return create(std::move(conversation), current_dir(), std::make_shared<support::SystemClock>());
}

std::pair<App, support::Receiver<Update>> App::create(std::shared_ptr<conversation::Conversation> conversation,
                                                      std::string cwd, std::shared_ptr<support::Clock> clock) {
  // The App keeps the sender for work it starts; the caller gets the receiver to poll.
  auto [tx, rx] = support::channel<Update>();
  return {App(std::move(conversation), std::move(tx), std::move(clock), std::move(cwd)), std::move(rx)};
}

App& App::with_mcp(std::vector<McpServerStatus> servers, std::shared_ptr<McpSignIn> sign_in,
                   std::shared_ptr<McpManage> manage) {
  mcp_servers = std::move(servers);
  mcp_sign_in = std::move(sign_in);
  mcp_manage = std::move(manage);
  return *this;
}

App& App::with_notices(support::Sender<Notice> sender) {
  notices = std::move(sender);
  return *this;
}

App& App::with_banner(std::optional<std::chrono::nanoseconds> startup, std::vector<std::string> tools,
                      std::vector<std::string> skills) {
  // The first banner has no diff counts (nullopt); they arrive later through apply_banner_diff,
  // which needs the stored inputs to rebuild it.
  transcript.push(Cell::Banner{banner::startup(cwd, startup, std::nullopt, tools.size(), skills.size())});
  banner = BannerInputs{std::move(tools), std::move(skills), startup};
  return *this;
}

void App::show_startup_time(std::chrono::nanoseconds startup) {
  if (!banner) return;
  banner->startup = startup;
  transcript.replace_banner(
      banner::startup(cwd, banner->startup, banner->diff, banner->tools.size(), banner->skills.size()));
}

void App::start_banner_diff() {
  // Nothing to do without a banner, and a joinable thread means the diff was already started, so a
  // second call starts no second git run.
  if (!banner || banner_thread_.joinable()) return;
  auto [tx, rx] = support::oneshot<std::optional<banner::DiffCounts>>();
  // Stopping the thread (when the App goes) cancels the git run and joins it.
  auto body = [dir = cwd, tx = std::move(tx)](std::stop_token stop) mutable {
    (void)tx.send(banner::working_tree_diff(dir, support::CancelToken(std::move(stop))));
  };
  auto thread = support::start_stoppable_thread("vesk-banner-diff", std::move(body));
  if (thread) {
    banner_thread_ = std::move(*thread);
    // The receiving end is held in banner_diff; the result arrives as a late apply_banner_diff.
    banner_diff = std::move(rx);
  } else {
    // No thread, no counts: the banner keeps its first lines.
    support::logging::logger("vesk_tui::app")->debug("could not start the banner's diff thread error={}", thread.error());
    banner_diff.reset();
  }
}

bool App::apply_banner_diff(std::optional<banner::DiffCounts> diff) {
  // Returns false when there is no banner or git gave no counts; otherwise whatever replace_banner
  // reports.
  if (!banner || !diff) return false;
  banner->diff = diff;
  return transcript.replace_banner(
      banner::startup(cwd, banner->startup, diff, banner->tools.size(), banner->skills.size()));
}

void App::show_startup_notices(const std::vector<std::string>& lines) {
  for (const auto& line : lines) transcript.push(Cell::info(line));
}

void App::set_flash(std::string text) { flash = Flash{std::move(text), clock->now()}; }

bool App::flash_is_young() const {
  if (!flash) return false;
  auto now = clock->now();
  // An instant ahead of the clock has no age yet: keep showing it.
  if (now < flash->at) return true;
  // Age is floored to whole seconds: 4.9 s floors to 4 and is young; 5.0 s equals kFlashLife and
  // is not.
  return std::chrono::floor<std::chrono::seconds>(now - flash->at) < kFlashLife;
}

std::optional<std::chrono::milliseconds> App::next_wakeup(std::chrono::milliseconds tick) {
  // Ticking means something on screen changes with time: a turn's timer, a young flash, an active
  // file mention, a shown subagent still lacking its status or recording, or an open task viewer.
  bool ticking = turn_started.has_value() || flash_is_young() || file_search.mention_active();
  if (!ticking && viewed_subagent) {
    auto shown = std::find_if(subagents.begin(), subagents.end(),
                              [&](const auto& view) { return view.agent_id == *viewed_subagent; });
    ticking = shown != subagents.end() && (!shown->status || !recording.loaded);
  }
  ticking = ticking || task_viewer.has_value();

  std::optional<std::chrono::milliseconds> due;
  {
    auto locked = schedules->lock();
    auto now = clock->now();
    for (const auto& task : locked->tasks()) {
      auto wait = until_due(now, task.next_due);
      due = due ? std::min(*due, wait) : wait;
    }
  }
  // While a turn runs or waits, a due loop cannot fire, so the wait is held at least one tick
  // instead of spinning. Example: tick 250 ms, due in 40 ms: idle gives 40 ms, running gives 250
  // ms.
  if (due && run_state != RunState::idle) due = std::max(*due, tick);
  // No schedules and nothing ticking gives none: the loop sleeps until an event.
  if (!due) return ticking ? std::optional(tick) : std::nullopt;
  return ticking ? std::min(tick, *due) : *due;
}

void App::apply_mcp_start(const McpStart& start) {
  const auto known = mcp_starts.find(start.server);
  // A start equal to the stored one is dropped, so a repeated notice neither rebuilds the banner
  // nor pushes its failure twice.
  if (known != mcp_starts.end() && known->second == start) return;
  if (start.state == McpStart::State::ready && banner) {
    // A server started anew lists its tools again.
    for (const auto& tool : start.tools) {
      // Tools are appended only when missing, so the banner's tool count does not grow on a
      // restart.
      if (std::find(banner->tools.begin(), banner->tools.end(), tool) == banner->tools.end())
        banner->tools.push_back(tool);
    }
    transcript.replace_banner(
        banner::startup(cwd, banner->startup, banner->diff, banner->tools.size(), banner->skills.size()));
  }
  // The picker and the status line show a server that is starting or ready;
  // a failure is worth a line of its own, as it will not mend by itself.
  if (start.state == McpStart::State::failed) transcript.push(Cell::error(display_text(Notice{start})));
  // Stored last, so the comparison above sees the previous start for this server.
  mcp_starts[start.server] = start;
}

void App::apply_notice(const Notice& notice) {
  if (const auto* start = std::get_if<McpStart>(&notice.value)) {
    apply_mcp_start(*start);
    return;
  }
  bool server_notice = false;
  if (auto signed_in = std::get_if<Notice::SignedIn>(&notice.value)) {
    auto server = std::find_if(mcp_servers.begin(), mcp_servers.end(),
                               [&](const auto& status) { return status.name == signed_in->server; });
    if (server != mcp_servers.end()) server->signed_in = true;
    // A finished sign-in clears the server's progress text.
    mcp_activity.erase(signed_in->server);
    // This run keeps the failed start; the sign-in is for the next one.
    if (auto start = mcp_starts.find(signed_in->server);
        start != mcp_starts.end() && start->second.state == McpStart::State::failed) {
      start->second.failure = kSignedInTooLate;
    }
    server_notice = true;
  } else if (auto progress = std::get_if<Notice::Progress>(&notice.value)) {
    mcp_activity[progress->server] = progress->text;
    server_notice = true;
  }
  // The MCP picker shows a server's state itself.
  if (server_notice && picker && picker->kind == Picker::Kind::mcp) return;
  transcript.push(Cell::info(display_text(notice)));
}

void App::remember_model(const std::string& route, const std::string& chosen) {
  // Without a configuration directory nothing is stored; a failed write becomes an info line, not
  // an error.
  if (!home) return;
  if (auto stored = config::remembered::remember_model(*home, route, chosen); !stored) {
    transcript.push(Cell::info(config::remembered::unusable_file_notice(stored.error())));
  }
}

void App::open_plan_review(const conversation::PermissionId& id, const protocol::ToolCall& call) {
  std::string plan = plan_review::plan_of(call.arguments);
  // A blank plan in the arguments is replaced by the plan file's text when a reader is set; when
  // the file yields none, the blank plan stays.
  if (support::utf8::trim_white_space(plan).empty() && plan_file_text) plan = plan_file_text().value_or(plan);
  std::optional<std::filesystem::path> saved;
  // A saved copy is made only when home is known; otherwise the plan cell carries no path.
  if (home) saved = plan_review::write_plan(*home, plan, clock->wall_now());
  transcript.push(Cell::Plan{id.value, plan, saved ? std::optional(saved->native()) : std::nullopt, std::nullopt});
  plan_review = std::move(plan);
  plan_note = false;
  plan_choice = plan_review::kFirstChoice;
  // Clearing scroll makes the transcript follow the newest line, where the plan cell was just
  // pushed.
  scroll.reset();
}

void App::mark_busy() {
  run_state = RunState::running;
  used = true;
  // An existing start time is kept, so calling this again during a turn does not restart the
  // turn's timer.
  if (!turn_started) turn_started = clock->now();
}

void App::mark_turn_over() {
  run_state = RunState::idle;
  thinking = false;
  snapshot_started.reset();
  // Without a started turn, last_turn and finished_at keep their previous values.
  if (!turn_started) return;
  auto started = *turn_started;
  turn_started.reset();
  auto now = clock->now();
  // A clock that moved backwards records a zero-length turn instead of a negative one.
  last_turn = now > started ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - started)
                            : std::chrono::nanoseconds(0);
  finished_at = clock->wall_now();
}

}  // namespace vesk::tui
