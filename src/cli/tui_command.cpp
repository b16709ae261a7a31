// `vesk` (and `vesk tui`): the interactive session. Opens the core session
// through the in-process conversation, runs the full-screen interface over
// it, and afterwards tells how to resume the session last spoken in and
// removes those nobody spoke in.
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "cli/interactive.hpp"
#include "cli/mcp_command.hpp"
#include "cli/session_routes.hpp"
#include "cli/session_setup.hpp"
#include "cli/task_views.hpp"
#include "config/remembered.hpp"
#include "conversation/local_conversation.hpp"
#include "core/prompt_history.hpp"
#include "core/resume.hpp"
#include "core/session_list.hpp"
#include "core/store.hpp"
#include "core/tool_set.hpp"
#include "mcp/tools.hpp"
#include "plan/plan_mode.hpp"
#include "plugin-api/context.hpp"
#include "support/cancel_token.hpp"
#include "support/logging.hpp"
#include "support/thread_start.hpp"
#include "tui/history.hpp"
#include "tui/run.hpp"

namespace vesk::cli::commands {
namespace {

auto log() { return support::logging::logger("vesk_cli"); }

// The provider's model catalog, refreshed in the background for the model
// picker; the listing caches it as it goes. Dropping it cancels the listing
// and joins the thread.
class CatalogRefresh {
 public:
  explicit CatalogRefresh(std::shared_ptr<provider_api::ModelProvider> provider) {
    auto thread = support::start_thread("vesk-catalog", [provider = std::move(provider), token = cancel_.token()] {
      auto listed = provider->list_models(token);
      if (!listed && !token.cancelled()) {
        log()->debug("background model catalog refresh failed error=\"{}\"", listed.error().message());
      }
    });
    // The picker then lists from the cache alone, as after a failed refresh.
    if (!thread) log()->debug("background model catalog refresh not started error=\"{}\"", thread.error());
    else thread_ = std::move(*thread);
  }
  ~CatalogRefresh() {
    cancel_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  CatalogRefresh(const CatalogRefresh&) = delete;
  CatalogRefresh& operator=(const CatalogRefresh&) = delete;

 private:
  support::CancelSource cancel_;
  std::jthread thread_;
};

// Every tool id the session offers, in id order, for the banner.
std::vector<std::string> tool_ids(const Composed& composed) {
  const plugin_api::ExtensionContext context(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
  return core::ToolSet::from_registry(composed.extensions, context).ids();
}

// The servers' starts as the interface hears of them.
std::function<void(support::Sender<tui::Notice>)> watch_starts(std::shared_ptr<mcp::McpTools> servers) {
  return [servers = std::move(servers)](support::Sender<tui::Notice> notices) {
    servers->watch([notices = std::move(notices)](const mcp::ServerStart& start) mutable {
      tui::McpStart shown{start.name, tui::McpStart::State::starting, start.failure, start.tools};
      if (start.state == mcp::ServerStart::State::ready) shown.state = tui::McpStart::State::ready;
      if (start.state == mcp::ServerStart::State::failed) shown.state = tui::McpStart::State::failed;
      // A closed channel means the interface is gone; nobody is left to tell.
      (void)notices.send(tui::Notice{std::move(shown)});
    });
  };
}

// After the interface: a session somebody spoke in can be resumed; one
// without turns is removed. A session whose summary could not be read is
// kept: its transcript may hold turns nobody can count right now. One whose
// transcript cannot be found has nothing to remove. True when it had turns.
bool settle_session(const paths::AbsPath& home, const protocol::SessionId& id) {
  auto log_path = core::session_path(home, id);
  if (!log_path) return false;
  auto summary = core::summarize(core::LogPath{*log_path, id});
  if (!summary) return false;
  if (summary->turns > 0) return true;
  if (auto deleted = core::delete_session(home, id); !deleted) {
    log()->warn("could not delete an empty session error=\"{}\"", deleted.error().message());
  }
  return false;
}

// Every session the interface held is settled (`/new` leaves the earlier
// ones behind); the hint names the last one spoken in, which is the one the
// person was in unless they left it for an empty one.
void settle_sessions(const paths::AbsPath& home, const std::vector<protocol::SessionId>& held) {
  std::optional<protocol::SessionId> resumable;
  for (const auto& id : held) {
    if (settle_session(home, id)) resumable = id;
  }
  if (!resumable) return;
  std::fputs(fmt::format("vesk resume {}\n", resumable->to_string()).c_str(), stdout);
  std::fflush(stdout);
}

// The interface is drawn without waiting for the MCP servers: they start
// now, beside the session's set-up, and the banner counts their tools as
// each is ready. A prompt sent before they are all up waits for them.
void start_mcp_servers(const Composed& composed) {
  if (!composed.mcp) return;
  composed.mcp->list_ready_outside_turns();
  composed.mcp->start();
}

// The session's builder, continuing `stored` when given. The interface shows
// the stored history and the session keeps it: one copy each (`shown` and the
// session's), and none left behind in `stored` (a reply can be 50 MB).
Result<core::SessionBuilder> builder_for(const std::filesystem::path& working_dir, const config::Config& config,
                                         const Composed& composed, core::ResumedSession* stored,
                                         std::vector<protocol::Message>& shown) {
  auto builder = session_builder(working_dir, config, composed, config.approval_policy);
  if (builder) start_reaper_ahead(composed);
  if (!builder || !stored) return builder;
  shown = stored->history;
  std::map<std::uint64_t, checkpoint::Snapshot> snapshots;
  for (const auto& [turn, commit] : stored->snapshots) snapshots.emplace(turn, checkpoint::Snapshot{commit});
  *builder = std::move(*builder)
                 .resume(stored->id, std::exchange(stored->history, {}), stored->next_user_turn)
                 .snapshots(std::move(snapshots));
  // Records go on in the session's own file, also when it now works
  // elsewhere (its project was moved).
  builder->rollout_file = stored->log;
  return builder;
}

// The in-process conversation over the session, with the views of its
// subagents and background commands attached.
Result<conversation::Opened> open_conversation(core::SessionBuilder builder, conversation::ApprovalsPair approvals,
                                               ViewForwarders& views, const config::Config& config,
                                               const std::filesystem::path& working_dir,
                                               const std::shared_ptr<const Composed>& composed) {
  auto routes = std::make_shared<Routes>(config, working_dir, composed);
  auto opened = lift(conversation::local_with(std::move(builder), std::move(approvals), std::move(views.subagents),
                                              std::move(views.tasks), std::move(routes)));
  if (!opened) return opened;
  if (composed->subagents) {
    opened->conversation->set_subagent_transcripts(std::make_shared<ChildTranscripts>(composed->subagents));
  }
  if (composed->background) {
    opened->conversation->set_task_previews(std::make_shared<ShellPreviews>(composed->background));
  }
  return opened;
}

// Earlier prompts are read once the first frame is up; submitted ones are
// recorded with the session's tag.
void add_prompt_history(tui::RunInputs& inputs, const core::PromptHistory& history,
                        const std::optional<protocol::SessionId>& session_id) {
  inputs.load_prompts = [history] {
    auto prompts = history.load();
    if (prompts) return std::move(*prompts);
    log()->warn("could not read the prompt history error=\"{}\"", prompts.error().message());
    return std::vector<std::string>{};
  };
  inputs.recorder = std::make_shared<tui::history::PromptLog>(history.path(), session_id);
}

// What the status line, the pickers and the banner start from.
void add_session_settings(tui::RunInputs& inputs, const conversation::Opened& opened, const config::Config& config,
                          const Composed& composed, const provider_api::ModelProvider& provider) {
  inputs.home = config.layout.home.str();
  inputs.provider = config.selection.provider;
  inputs.model = opened.model;
  inputs.models = provider.cached_models();
  for (const auto& [name, registered] : composed.providers) {
    inputs.providers.emplace_back(name, registered->info().display_name);
  }
  inputs.approval_policy = opened.approval_policy;
  inputs.reasoning_effort = opened.reasoning_effort;
  inputs.service_tier = opened.service_tier;
  inputs.plan_mode = composed.plan_flag && composed.plan_flag->load();
  if (auto mode = composed.plan_mode) inputs.plan_file_text = [mode] { return plan::plan_text(*mode); };
  inputs.schedules = composed.schedules;
  inputs.tools = tool_ids(composed);
  inputs.skills = composed.skills;
  inputs.plugin_commands = plugin_commands(composed);
}

// Said before the screen takes over, with the other start-up notices; the
// model is then not remembered after the first frame, and the file is left
// for the person to repair.
std::vector<std::string> startup_notices(const Composed& composed, const config::Config& config) {
  std::vector<std::string> notices = composed.notices;
  if (auto models = config::remembered::read_models(config.layout.home); !models) {
    notices.push_back(config::remembered::unusable_file_notice(models.error()));
    std::fputs((notices.back() + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  return notices;
}

// The MCP picker's rows and actions, and the servers' starts as they come.
void add_mcp_handles(tui::RunInputs& inputs, const config::Config& config,
                     const std::shared_ptr<const Composed>& composed) {
  support::startup_trace::mark("mcp statuses: start");
  const auto places = plugins::PluginPlaces::of(config.layout.home, config.layout.workspace);
  // Without rows the picker says no servers are configured; `vesk mcp list` tells why.
  if (auto rows = mcp_command::statuses(places, composed->placement.get())) {
    inputs.mcp_servers = std::move(*rows);
  } else {
    log()->debug("could not list the MCP servers error=\"{}\"", rows.error().one_line());
  }
  if (composed->mcp) inputs.watch_mcp = watch_starts(composed->mcp);
  inputs.mcp_sign_in = mcp_command::sign_in(places);
  inputs.mcp_manage = mcp_command::manage(places, composed->mcp, composed->placement);
  support::startup_trace::mark("mcp statuses: done");
}

// Once the interface is gone: quitting mid-turn stops the turn rather than
// leaving it to run on, and every session it held is settled.
void end_sessions(conversation::Opened& opened, const std::optional<protocol::SessionId>& session_id,
                  const paths::AbsPath& home) {
  opened.conversation->cancel();
  opened.conversation.reset();
  // The session task writes its last lines and lets go of the transcript
  // before the summary reads it.
  if (opened.lifetime) opened.lifetime->wait_session_released();
  std::vector<protocol::SessionId> held;
  if (opened.lifetime) {
    held = opened.lifetime->sessions_held();
  } else if (session_id) {
    held.push_back(*session_id);
  }
  settle_sessions(home, held);
}

}  // namespace

Result<void> tui(const Invocation& invocation, conversation::ApprovalsPair approvals) {
  return interactive_session(invocation, invocation.config, invocation.working_dir, std::move(approvals), nullptr);
}

Result<void> interactive_session(const Invocation& invocation, const config::Config& config,
                                 const std::filesystem::path& working_dir, conversation::ApprovalsPair approvals,
                                 core::ResumedSession* stored) {
  const auto composed = std::make_shared<const Composed>(*invocation.composed);
  const std::string& route = config.selection.provider;
  start_mcp_servers(*composed);

  support::startup_trace::mark("session_builder: start");
  std::vector<protocol::Message> shown;
  auto builder = builder_for(working_dir, config, *composed, stored, shown);
  if (!builder) return std::unexpected(std::move(builder.error()));
  support::startup_trace::mark("session_builder: done");
  const paths::AbsPath cwd = builder->cwd ? *builder->cwd : builder->config->workspace;

  auto provider = provider_for(*composed, route);
  if (!provider) return std::unexpected(std::move(provider.error()));

  // Started before the conversation so that it sees the lists from the first
  // one on; stopped after the conversation has let go of their receivers.
  ViewForwarders views(composed->background, composed->subagents);
  if (views.refused) return std::unexpected(Error(*views.refused));
  auto opened = open_conversation(std::move(*builder), std::move(approvals), views, config, working_dir, composed);
  if (!opened) return std::unexpected(std::move(opened.error()));
  support::startup_trace::mark("local_with: done");

  // A session id that is not a UUID leaves the session without one here: no
  // session tag on recorded prompts.
  const auto session_id = protocol::SessionId::parse(opened->session_id);
  tui::RunInputs inputs(opened->conversation, std::move(opened->updates));
  add_prompt_history(inputs, core::PromptHistory::for_project(config.layout.home, cwd, session_id), session_id);
  // The catalog refresh is stopped and joined when the session ends, so it
  // never outlives the command.
  std::optional<CatalogRefresh> refresh;
  inputs.after_first_frame = [&refresh, &config, &route, provider = *provider, model = opened->model] {
    if (auto remembered = config::remembered::remember_model(config.layout.home, route, model); !remembered) {
      log()->debug("could not remember the model for this provider error=\"{}\"",
                   to_error(remembered.error()).one_line());
    }
    refresh.emplace(provider);
  };
  add_session_settings(inputs, *opened, config, *composed, **provider);
  inputs.startup_notices = startup_notices(*composed, config);
  inputs.started = support::startup_trace::start_instant();
  add_mcp_handles(inputs, config, composed);
  if (stored) {
    inputs.messages = std::move(shown);
    inputs.usage = stored->usage;
    inputs.context_tokens = stored->context_tokens;
  }

  Result<void> result;
  if (auto ran = tui::run(std::move(inputs)); !ran) result = std::unexpected(Error(ran.error().message));
  refresh.reset();
  end_sessions(*opened, session_id, config.layout.home);
  return result;
}

}  // namespace vesk::cli::commands
