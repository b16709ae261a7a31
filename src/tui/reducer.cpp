// App::apply: folds each conversation update (and each result the
// interface's own tasks post) into the application state.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "tui/app.hpp"
#include "tui/rewind_flow.hpp"
#include "tui/provider_persist.hpp"

namespace vesk::tui {

void App::apply(Update update) {
  using U = Update;
  // Most streaming updates mark the app busy, since they arrive while a turn is running.
  std::visit(
      support::Overloaded{
          [&](U::TurnStarted&) {
            mark_busy();
            transcript.sealed = true;
          },
          [&](U::MessageChunk& chunk) {
            mark_busy();
            // A message chunk ends the thinking state that a thought chunk sets.
            thinking = false;
            transcript.push_text_delta(chunk.text);
          },
          [&](U::ThoughtChunk&) {
            mark_busy();
            thinking = true;
          },
          [&](U::ToolCallStarted& started) {
            mark_busy();
            thinking = false;
            transcript.start_tool(started.call);
          },
          [&](U::ToolCallFinished& finished) {
            // A result whose call matches no cell becomes an error cell; a late result for a cell
            // already settled, such as one cancelled by leaving a plan review, adds nothing.
            if (!transcript.finish_tool(finished.result)) {
              transcript.push(Cell::error(fmt::format("result for unknown call {}", finished.result.id.str())));
            }
          },
          [&](U::HostedToolCall& hosted) {
            mark_busy();
            thinking = false;
            transcript.hosted_tool(hosted.name, hosted.query);
          },
          [&](U::PermissionRequested& request) {
            // Any request puts the run in waiting; exit_plan_mode opens the plan review instead of
            // an ordinary permission cell.
            run_state = RunState::waiting;
            if (request.call.name == "exit_plan_mode") {
              open_plan_review(request.id, request.call);
            } else {
              transcript.request_permission(request.id, request.call, std::move(request.reason));
            }
          },
          [&](U::UsageReported& reported) { apply_usage(reported.usage); },
          [&](U::TurnFinished& finished) {
            mark_turn_over();
            transcript.sealed = true;
            // Withdrawing after the turn ends keeps keys from answering a request that is no
            // longer pending.
            withdraw_open_requests();
            if (finished.stop_reason.kind == protocol::StopReason::Refusal) {
              transcript.push(Cell::error(fmt::format("refused: {}", finished.stop_reason.message)));
            }
          },
          [&](U::SubagentsChanged& changed) { set_subagents(std::move(changed.subagents)); },
          [&](U::TasksChanged& changed) { apply_tasks(std::move(changed.tasks)); },
          [&](U::Failed& failed) {
            // A failure ends the turn and shows its message as an error cell.
            mark_turn_over();
            transcript.push(Cell::error(std::move(failed.message)));
          },
          [&](U::SessionModeChanged& changed) { plan_mode = changed.mode == conversation::SessionMode::plan; },
          [&](U::SessionReset&) { reset_session(); },
          [&](U::ProviderChanged& changed) { switch_provider(std::move(changed.route), std::move(changed.model)); },
          [&](U::RewindPoints& offered) { offer_rewind_points(*this, std::move(offered.points)); },
          [&](U::ChangedFiles& changed) {
            // Ignored when no rewind flow is open; a failure is shown in place of the paths.
            if (rewind && changed.failure)
              rewind->unreadable(changed.turn, std::move(*changed.failure));
            else if (rewind)
              rewind->preview(changed.turn, std::move(changed.paths));
          },
          [&](U::Rewound& rewound) { finish_rewind(*this, rewound.rewound); },
          [&](U::RewindFailed& failed) { fail_rewind(*this, failed.message); },
          [&](U::Error& error) { transcript.push(Cell::error(std::move(error.message))); },
          [&](U::UnfinishedRewind& unfinished) { note_unfinished_rewind(*this, unfinished); },
          [&](U::Notice& notice) { transcript.push(Cell::warning(std::move(notice.text))); },
          [&](U::Snapshotting& snapshotting) {
            // The start is recorded on the first active report and kept on repeats, so the elapsed
            // time covers the whole snapshot.
            if (!snapshotting.active)
              snapshot_started.reset();
            else if (!snapshot_started)
              snapshot_started = clock->now();
          },
      },
      update.value);
}

void App::apply_usage(const protocol::Usage& reported) {
  auto i = reported.input_tokens;
  // A report with cached tokens remembers them and clears the hint; one with input but none cached
  // offers the last cached count as the hint, e.g. 800 cached then 1200 input with 0 cached gives
  // a hint of 800.
  if (reported.cached_input_tokens > 0) {
    last_cached = reported.cached_input_tokens;
    cache_hint.reset();
  } else if (i > 0) {
    cache_hint = last_cached;
  }
  // Unsigned sums wrap rather than stop: the counters only feed the status line.
  usage.input += i;
  usage.output += reported.output_tokens;
  usage.cached += reported.cached_input_tokens;
  usage.reasoning += reported.reasoning_tokens;
  // Context is the latest report's input, not a running total.
  usage.context = i;
}

void App::apply_tasks(std::vector<conversation::TaskView> list) {
  // Only running tasks are kept.
  std::erase_if(list, [](const auto& task) { return task.state != "running"; });
  auto now = clock->now();
  // Rebuilt each time: a task seen before keeps its first-seen instant, a new one gets now, and
  // ids no longer listed are dropped.
  std::map<std::string, Instant> seen;
  for (const auto& task : list) {
    auto earlier = task_seen.find(task.id);
    seen.emplace(task.id, earlier != task_seen.end() ? earlier->second : now);
  }
  task_seen = std::move(seen);
  // With no running tasks the pane closes and its selection returns to the top.
  if (list.empty()) {
    task_pane_open = false;
    task_selected = 0;
  }
  tasks = std::move(list);
}

// A turn cannot end while one of its permission requests waits: a request
// still shown then was withdrawn (the turn was cancelled or its session
// replaced), and keys must not go on answering it.
void App::withdraw_open_requests() {
  transcript.pending.reset();
  plan_review.reset();
  plan_note = false;
  // A withdrawn plan was not carried out; left waiting, it would still count
  // as an open request and swallow the keys meant for the prompt.
  for (auto& cell : transcript.cells) {
    if (auto* plan = cell.get_if<Cell::Plan>(); plan && !plan->verdict) plan->verdict = conversation::PermissionAnswer::Deny;
  }
}

void App::reset_session() {
  task_viewer.reset();
  clickable.clear();
  transcript.clear();
  // The transcript is cleared first, so the withdrawal has no plan cells left to mark.
  withdraw_open_requests();
  set_subagents({});
  subagent_list.reset();
  scroll.reset();
  run_state = RunState::idle;
  turn_started.reset();
  last_turn.reset();
  finished_at.reset();
  last_cached.reset();
  cache_hint.reset();
  used = false;
  thinking = false;
  usage = {};
}

void App::switch_provider(std::string route, std::string new_model) {
  provider = route;
  session_provider = route;
  model = std::move(new_model);
  // Without a catalog the model list is empty.
  models = catalog ? catalog->stored(route) : std::vector<provider_api::ModelInfo>{};
  remember_model(route, model);
  // The requested model is used once; persisting writes the model only when the conversation
  // reports the one asked for, otherwise the model key is removed.
  auto asked = std::exchange(pending_model, std::nullopt);
  std::optional<std::string> persisted = asked == model ? asked : std::nullopt;
  // Without a home nothing is saved; a failed save is only logged, and the switch still takes
  // effect and is announced.
  if (home) {
    if (auto saved = persist_provider_switch(*home, route, persisted); !saved) {
      support::logging::logger("vesk_tui::app")
          ->warn("could not persist the switch to config.toml error={}", saved.error().message());
    }
  }
  transcript.push(Cell::info(fmt::format("provider is now {}, on {}", route, model)));
}

}  // namespace vesk::tui
