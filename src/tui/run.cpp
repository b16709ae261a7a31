#include "tui/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "http-client/curl_library.hpp"
#include "terminal/full_screen.hpp"
#include "tui/app.hpp"
#include "tui/event_loop.hpp"
#include "tui/frame.hpp"
#include "tui/key_dispatch.hpp"
#include "tui/subagent_views.hpp"
#include "tui/theme.hpp"

namespace vesk::tui {
namespace {

using Steady = std::chrono::steady_clock;

// The switches as RunInputs carry them, in conversation::Opened's bytes; a
// byte past the words reads as the setting being absent (for the policy: its
// default).
config_types::ApprovalPolicy policy_of(std::uint8_t byte) {
  return byte <= static_cast<std::uint8_t>(config_types::ApprovalPolicy::never)
             ? static_cast<config_types::ApprovalPolicy>(byte)
             : config_types::ApprovalPolicy::on_request;
}

std::optional<protocol::ReasoningEffort> effort_of(std::uint8_t byte) {
  if (byte >= protocol::kReasoningEffortWords.size()) return std::nullopt;
  return static_cast<protocol::ReasoningEffort>(byte);
}

std::optional<config_types::ServiceTier> tier_of(std::uint8_t byte) {
  if (byte > static_cast<std::uint8_t>(config_types::ServiceTier::flex)) return std::nullopt;
  return static_cast<config_types::ServiceTier>(byte);
}

bool present(const char* variable) { return std::getenv(variable) != nullptr; }

// A terminal that answers neither the background query nor the one after it
// would leave the theme undecided for ever; after this long it is unknown.
constexpr std::chrono::milliseconds kBackgroundGrace{1000};

// The application state as the event loop drives it.
class AppTarget final : public LoopTarget {
 public:
  explicit AppTarget(App& app) : app_(app), background_due_(Steady::now() + kBackgroundGrace) {}

  std::optional<std::chrono::milliseconds> next_wakeup(std::chrono::milliseconds tick) override {
    auto wakeup = app_.next_wakeup(tick);
    // The prompt's keys light up the moment they answer.
    if (const auto& pending = app_.transcript.pending) {
      if (const auto arming = gate_.until_armed(pending->id, app_.clock->now())) {
        wakeup = wakeup ? std::min(*wakeup, *arming) : *arming;
      }
    }
    if (draw::background_settled()) return wakeup;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(background_due_ - Steady::now());
    const auto wait = std::max(left, std::chrono::milliseconds(0));
    return wakeup ? std::min(*wakeup, wait) : wait;
  }
  void on_timer() override {
    if (!draw::background_settled() && Steady::now() >= background_due_) draw::record_terminal_background(std::nullopt);
    // Results of the "@" search arrive between keys; the frame after the tick shows them.
    app_.file_search.poll();
    app_.fire_due_schedules();
    tick_subagent_recording(app_);
  }
  void apply(conversation::Update update) override { app_.apply(std::move(update)); }
  void apply_notice(const Notice& notice) override { app_.apply_notice(notice); }
  bool banner_due() const override { return app_.banner_diff.has_value(); }
  bool settle_banner() override {
    auto got = app_.banner_diff->try_recv();
    if (!got && got.error() == support::RecvError::empty) return false;
    app_.banner_diff.reset();
    if (got) app_.apply_banner_diff(*got);
    return true;
  }
  void handle(const terminal::Event& event) override {
    if (const auto* key = std::get_if<terminal::KeyEvent>(&event)) {
      handle_key(app_, *key, gate_, app_.clock->now());
    } else if (const auto* paste = std::get_if<terminal::PasteEvent>(&event)) {
      handle_paste(app_, paste->text);
    } else if (const auto* mouse = std::get_if<terminal::MouseEvent>(&event)) {
      handle_mouse(app_, *mouse);
    } else if (const auto* colour = std::get_if<terminal::BackgroundColorEvent>(&event)) {
      draw::record_terminal_background(draw::ReportedColor{.r = colour->r, .g = colour->g, .b = colour->b});
    } else if (std::holds_alternative<terminal::DeviceAttributesEvent>(event)) {
      // Answered in order, so no colour is coming any more.
      draw::record_terminal_background(std::nullopt);
    }
  }
  std::optional<std::filesystem::path> take_edit() override {
    auto edit = std::exchange(app_.pending_edit, std::nullopt);
    if (!edit) return std::nullopt;
    return std::filesystem::path(*edit);
  }
  std::optional<std::string> take_copy() override { return std::exchange(app_.pending_copy, std::nullopt); }
  bool mouse_wanted() const override { return app_.mouse_wanted; }
  bool quit() const override { return app_.quit; }
  std::optional<terminal::Position> draw(terminal::Buffer& frame) override {
    const auto now = app_.clock->now();
    const auto& pending = app_.transcript.pending;
    app_.permission_armed = pending && gate_.armed(pending->id, now);
    const auto cursor = draw::draw_frame(app_, frame);
    // From here the question is on screen; answers count from now on.
    gate_.shown(app_.transcript.pending ? std::optional(app_.transcript.pending->id) : std::nullopt, now);
    return cursor;
  }

 private:
  App& app_;
  PermissionGate gate_;
  Steady::time_point background_due_;
};

void set_up(App& app, RunInputs& inputs) {
  app.history.entries = std::move(inputs.prompts);
  app.slash_commands = slash_commands::SlashCommands(std::move(inputs.plugin_commands));
  app.history.recorder = std::move(inputs.recorder);
  app.plan_mode = inputs.plan_mode;
  app.plan_file_text = std::move(inputs.plan_file_text);
  app.service_tier = tier_of(inputs.service_tier);
  app.approval_policy = policy_of(inputs.approval_policy);
  app.effort = effort_of(inputs.reasoning_effort);
  if (auto home = paths::AbsPath::try_from(inputs.home.string())) app.home = *home;
  app.provider = inputs.provider;
  app.session_provider = inputs.provider;
  app.model = inputs.model;
  app.models = std::move(inputs.models);
  if (inputs.schedules) app.schedules = std::move(inputs.schedules);
  for (auto& [route, label] : inputs.providers) app.providers.push_back({std::move(route), std::move(label)});
  const bool continued = !inputs.messages.empty() || inputs.usage.input_tokens + inputs.usage.output_tokens > 0;
  if (continued) {
    app.transcript.replay(std::move(inputs.messages));
    app.usage = TokenUsage{inputs.usage.input_tokens, inputs.usage.output_tokens, inputs.usage.cached_input_tokens,
                           inputs.usage.reasoning_tokens, inputs.context_tokens};
    app.used = !inputs.messages.empty();
    // The cells hold what is shown; the session holds its own history.
    std::vector<protocol::Message>().swap(inputs.messages);
  } else {
    app.with_banner(std::nullopt, std::move(inputs.tools), std::move(inputs.skills));
  }
}

// What the first frame did not wait for.
void catch_up(App& app, RunInputs& inputs) {
  app.start_banner_diff();
  http_client::release_curl_preload();
  if (inputs.load_prompts) {
    auto earlier = inputs.load_prompts();
    app.history.entries.insert(app.history.entries.begin(), std::make_move_iterator(earlier.begin()),
                               std::make_move_iterator(earlier.end()));
  }
  if (inputs.after_first_frame) inputs.after_first_frame();
}

}  // namespace

std::expected<void, terminal::TerminalError> run(RunInputs inputs) {
  auto [app, own_updates] = App::create(inputs.conversation);
  auto [notice_tx, notices] = support::channel<Notice>();
  app.with_mcp(std::move(inputs.mcp_servers), std::move(inputs.mcp_sign_in), std::move(inputs.mcp_manage))
      .with_notices(std::move(notice_tx));
  set_up(app, inputs);
  app.show_startup_notices(inputs.startup_notices);
  if (inputs.watch_mcp) {
    inputs.watch_mcp(*app.notices);
    // What is known already is in the first frame: the servers it waits for.
    for (auto got = notices.try_recv(); got; got = notices.try_recv()) app.apply_notice(*got);
  }

  auto screen = terminal::enter();
  if (!screen) return std::unexpected(screen.error());
  // When the first frame is the last, nothing is asked of the terminal: its
  // answers would come after vesk has let go of it, and reach the shell.
  const bool one_frame = present("VESK_EXIT_AFTER_FIRST_FRAME") || app.quit;
  // The loop hands the terminal's answers to the screen, so it can keep a
  // slow terminal from falling behind.
  screen->pace_writes(!one_frame);
  const terminal::Tty tty;
  const EventSourceFactory events = [tty] { return std::make_unique<terminal::EventSource>(tty); };
  // Reading (and listening for signals) starts before the first frame, so
  // nothing that comes after it is missed.
  LoopTerminal terminal{*screen, tty, events, events()};
  // The answer comes back among the input events; a terminal that stays
  // silent leaves the background unknown, which only tints less exactly.
  if (!one_frame) (void)terminal::ask_background_colour(tty.output);

  AppTarget target(app);
  if (inputs.started) app.show_startup_time(Steady::now() - *inputs.started);
  std::expected<void, terminal::TerminalError> result = draw_frame(*screen, target);
  if (result && present("VESK_STARTUP_TRACE")) {
    constexpr std::string_view line = "[startup] first frame drawn\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  if (result && !one_frame) {
    catch_up(app, inputs);
    LoopSources sources{std::move(inputs.updates), std::move(own_updates), std::move(notices)};
    result = event_loop(std::move(terminal), target, std::move(sources), app.mouse_wanted);
  } else {
    terminal.source.reset();
  }
  if (auto left = terminal::leave(*screen); !left) return left;
  return result;
}

}  // namespace vesk::tui
