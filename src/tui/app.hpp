// App: the whole state of the full-screen interface — the transcript, the
// input, pickers, status-line values, timers and the handles through which
// the interface reaches the conversation. One exists per run of the
// interactive interface and outlives session replacements.
//
//   auto [app, own_updates] = App::create(conversation);
//   app.with_mcp(servers, sign_in, manage).with_notices(notice_tx);
//   app.model = opened.model; ...                       // the remaining inputs
//   app.with_banner(startup, tools, skills);            // or replay a history
//   first frame; app.start_banner_diff();
//   loop: wait at most app.next_wakeup(250ms); app.apply(update) / app.apply_notice(n) / ...
//
// Threading: the event loop owns the App and is the only code that touches
// it. Work the App starts elsewhere (the banner's git run, prompts) owns
// copies of what it needs and reports back only through channels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config-types/vocabulary.hpp"
#include "conversation/conversation.hpp"
#include "paths/abs_path.hpp"
#include "protocol/reasoning.hpp"
#include "provider-api/info.hpp"
#include "schedule/handle.hpp"
#include "support/channel.hpp"
#include "support/clock.hpp"
#include "support/one_shot.hpp"
#include "terminal/layout.hpp"
#include "tui/banner.hpp"
#include "tui/file_search.hpp"
#include "tui/history.hpp"
#include "tui/input_box.hpp"
#include "tui/login.hpp"
#include "tui/mcp.hpp"
#include "tui/picker_state.hpp"
#include "tui/rewind.hpp"
#include "tui/selection.hpp"
#include "slash-commands/table.hpp"
#include "tui/subagent_views.hpp"
#include "tui/transcript.hpp"

namespace vesk::tui {

namespace draw {
class RenderCache;
}

using conversation::Update;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Stored model lists per provider route, read without a network request.
class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  virtual std::vector<provider_api::ModelInfo> stored(const std::string& route) = 0;
};

struct ProviderChoice {
  std::string route;
  std::string label;
  friend bool operator==(const ProviderChoice&, const ProviderChoice&) = default;
};

struct BannerInputs {
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  std::optional<std::chrono::nanoseconds> startup;
  std::optional<banner::DiffCounts> diff = {};  // once the git run has given them
};

enum class RunState : std::uint8_t { idle = 0, running = 1, waiting = 2 };

// Token counts summed over the session, and the context now in use.
struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t context = 0;  // input tokens of the latest request
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct Flash {
  std::string text;
  Instant at;
};

// A screen region that opens a link when clicked; drawing records them.
struct Clickable {
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  std::uint16_t width = 0;
  std::string link;
};

// How long a flash stays on the status line.
inline constexpr std::chrono::seconds kFlashLife{5};

class App {
 public:
  // The App and the receiving end of its own update channel, which the event
  // loop polls beside the conversation's updates. Reads the current directory.
  static std::pair<App, support::Receiver<Update>> create(std::shared_ptr<conversation::Conversation> conversation);
  // The same with a given working directory (any bytes) and clock.
  static std::pair<App, support::Receiver<Update>> create(std::shared_ptr<conversation::Conversation> conversation,
                                                          std::string cwd, std::shared_ptr<support::Clock> clock);

  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() = default;

  // Builder steps, in the driver's order.
  App& with_mcp(std::vector<McpServerStatus> servers, std::shared_ptr<McpSignIn> sign_in,
                std::shared_ptr<McpManage> manage);
  App& with_notices(support::Sender<Notice> sender);
  // Shows the start banner; its counts come from start_banner_diff.
  App& with_banner(std::optional<std::chrono::nanoseconds> startup, std::vector<std::string> tools,
                   std::vector<std::string> skills);
  // The banner's start-up time, once the first frame is about to be drawn;
  // nothing without a banner.
  void show_startup_time(std::chrono::nanoseconds startup);
  // Starts the git run for the banner's counts (once, and only when there is
  // a banner). Called after the first frame: the frame does not wait for git.
  void start_banner_diff();

  // How long the event loop may sleep before its timer work; none: no timer.
  std::optional<std::chrono::milliseconds> next_wakeup(std::chrono::milliseconds tick);
  void set_flash(std::string text);
  void apply_notice(const Notice& notice);
  void apply_mcp_start(const McpStart& start);
  // The late banner counts; nothing without a shown banner or without counts.
  bool apply_banner_diff(std::optional<banner::DiffCounts> diff);
  // Lines the start-up had to say before the interface took the screen.
  void show_startup_notices(const std::vector<std::string>& lines);
  // Folds one conversation update into the state; never fails.
  void apply(Update update);

  // Replaces the subagent list, remembering when each id was first seen.
  void set_subagents(std::vector<conversation::SubagentView> list);
  // Records the model chosen for a route, when the configuration directory is known.
  void remember_model(const std::string& route, const std::string& model);
  // Shows a plan proposed through an exit_plan_mode permission request.
  void open_plan_review(const conversation::PermissionId& id, const protocol::ToolCall& call);

  // The timer's loop work: drops loops a week old, then, unless a turn is
  // running, sends the earliest due loop's prompt as a new turn.
  void fire_due_schedules();

  // Starts a remote server's sign-in on a thread of its own; its steps come
  // back as notices. The error says why none was started.
  std::expected<void, std::string> mcp_login(const std::string& server);

  // The two recurring turn steps, shared with submission and interrupt.
  void mark_busy();
  void mark_turn_over();

  // Conversation link.
  std::shared_ptr<conversation::Conversation> conversation;
  support::Sender<Update> own_updates;
  std::shared_ptr<support::Clock> clock;
  std::string cwd;  // the working directory, byte for byte

  // Transcript and views.
  Transcript transcript;
  std::optional<std::size_t> scroll;  // none follows the newest line
  bool full_transcript = false;
  bool mouse_wanted = true;
  bool quit = false;
  std::optional<std::string> pending_copy;
  std::optional<std::string> pending_edit;
  // The open permission request's keys, as its prompt shows them: whether
  // they answer yet (the loop sets this before each frame), and the request
  // for which a key came too early and was held back.
  bool permission_armed = false;
  std::optional<std::string> permission_key_held;
  std::size_t viewport_height = 0;
  std::size_t content_height = 0;
  tui::selection::Selection selection;
  std::set<std::size_t> expanded;
  std::vector<Clickable> clickable;
  std::vector<std::pair<std::uint16_t, std::size_t>> hit_rows;  // screen row, cell index
  // Written by drawing for the clicks and keys between two frames.
  std::optional<terminal::Rect> scroll_hint;  // the "more lines" hint (height 1)
  std::optional<terminal::Rect> shell_badge;  // the status line's shell count
  std::vector<std::pair<terminal::Rect, std::string>> task_targets;     // task rows, task id
  std::vector<std::pair<std::uint16_t, std::string>> subagent_rows;     // screen row, subagent id
  // Each transcript step's lines from the last frame, so a frame renders only
  // what changed; the full transcript keeps its own, so switching between the
  // two views lays out only what changed since each was last shown.
  std::shared_ptr<draw::RenderCache> render_cache;
  std::shared_ptr<draw::RenderCache> full_render_cache;
  std::vector<std::size_t> row_map;
  std::size_t preview_max_scroll = 0;
  bool reveal_plan = false;
  std::optional<std::string> task_viewer;
  std::optional<std::string> viewed_subagent;
  subagents::Recording recording;
  bool task_pane_open = false;
  std::size_t task_selected = 0;
  std::optional<std::size_t> task_scroll;
  std::optional<std::size_t> subagent_list;
  std::optional<std::string> plan_review;  // present exactly while the review is open
  std::uint8_t plan_choice = 2;            // the highlighted choice, 0 to 3
  bool plan_note = false;                  // the change request is being typed
  // What the session's plan file holds, for a plan proposed without its text
  // (the agent is told to write the file and may leave the text out of the
  // call); none when there is no file or it cannot be read.
  std::function<std::optional<std::string>()> plan_file_text;
  std::optional<tui::rewind::Rewind> rewind;  // present while the rewind overlay is open
  std::optional<Instant> last_escape;
  std::optional<Instant> rewound_at;
  // The rewind confirmed and not answered yet; the transcript is cut only
  // once the conversation says it went back.
  std::optional<tui::rewind::Decision> rewinding;
  // Why the files of a rewind are in neither state, until the person has
  // chosen what to do with them; the session sends no turn meanwhile.
  std::optional<std::string> unsettled_rewind;
  // The choice sent and not answered yet: true for putting the files back.
  std::optional<bool> settling;
  // When the files choice was shown, or text last typed while it was open.
  std::optional<Instant> settle_shown_at;

  // Input.
  input::InputBox input;
  slash_commands::SlashCommands slash_commands;
  history::PromptHistory history;
  FileSearchState file_search;
  std::size_t completion_selected = 0;
  std::optional<Picker> picker;

  // Models, providers and MCP servers.
  std::string model;
  std::optional<std::string> provider;
  std::optional<std::string> session_provider;
  // The running conversation's model, kept while `provider` names another.
  std::string session_model;
  std::optional<std::string> pending_model;
  std::vector<provider_api::ModelInfo> models;
  std::vector<ProviderChoice> providers;
  std::shared_ptr<ModelCatalog> catalog;
  std::optional<paths::AbsPath> home;
  std::vector<McpServerStatus> mcp_servers;
  std::map<std::string, std::string> mcp_activity;
  // Each server's start, by name; a server not in it was not started here.
  std::map<std::string, McpStart> mcp_starts;
  std::shared_ptr<McpManage> mcp_manage;
  std::shared_ptr<McpSignIn> mcp_sign_in;
  std::optional<support::Sender<Notice>> notices;
  BrowserOpener browser;  // none: the system's browser

  // Turn and status line.
  RunState run_state = RunState::idle;
  bool thinking = false;
  bool used = false;
  bool plan_mode = false;
  config_types::ApprovalPolicy approval_policy = config_types::ApprovalPolicy::on_request;
  std::optional<protocol::ReasoningEffort> effort;     // none: the model's default
  std::optional<config_types::ServiceTier> service_tier;  // none: the standard queue
  std::optional<Instant> turn_started;
  // Since when the turn waits for its snapshot of the working tree.
  std::optional<Instant> snapshot_started;
  std::optional<std::chrono::nanoseconds> last_turn;
  std::optional<WallTime> finished_at;
  TokenUsage usage;
  std::optional<std::uint64_t> last_cached;
  std::optional<std::uint64_t> cache_hint;
  std::optional<Flash> flash;
  std::vector<conversation::TaskView> tasks;
  std::map<std::string, Instant> task_seen;
  std::vector<conversation::SubagentView> subagents;
  std::map<std::string, Instant> subagent_seen;
  std::shared_ptr<schedule::Schedules> schedules;  // shared with the agent's schedule tool

  // Banner.
  std::optional<support::OneShotReceiver<std::optional<banner::DiffCounts>>> banner_diff;
  std::optional<BannerInputs> banner;

 private:
  App(std::shared_ptr<conversation::Conversation> conversation, support::Sender<Update> own_updates,
      std::shared_ptr<support::Clock> clock, std::string cwd);

  void apply_usage(const protocol::Usage& reported);
  void apply_tasks(std::vector<conversation::TaskView> list);
  void reset_session();
  void withdraw_open_requests();
  void switch_provider(std::string route, std::string model);
  bool flash_is_young() const;

  // Sign-ins still waiting for a browser are cancelled and joined when the
  // App goes, before the channels they report on.
  std::vector<std::jthread> sign_in_threads_;
  // The banner's git run. Declared last so it stops (and is joined) first.
  std::jthread banner_thread_;
};

}  // namespace vesk::tui
