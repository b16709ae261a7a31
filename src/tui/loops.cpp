/*
 * Handles the `/loop` command on the event loop and fires scheduled prompts that are due.
 * run_loop_command picks list, stop or start from the first word, and each of these reports to the
 * transcript. The list, stop and fire steps take the schedules' lock in a scope that closes before
 * the transcript or send_text is touched. fire_due_schedules reports expired loops, takes at most
 * one due prompt and only while idle, and sends it as if the person had typed it.
 */
#include "tui/loops.hpp"

#include <fmt/format.h>

#include "tui/slash_run.hpp"

namespace vesk::tui {
namespace {

using schedule::id_text;

void list_loops(App& app) {
  if (app.schedules->is_empty()) {
    app.transcript.push(Cell::info("no loops running — `/loop 5m <prompt>` starts one"));
    return;
  }
  std::string text = "loops";
  {
    auto locked = app.schedules->lock();
    // One `now` is used for every task, so each "next in" counts from the same instant.
    const auto now = app.clock->now();
    for (const auto& task : locked->tasks()) {
      text += fmt::format("\n  {} · every {} · next in {}s · started by {} · {}", id_text(task.id),
                          schedule::format_interval(task.interval), schedule::seconds_until(now, task.next_due),
                          task.by_agent ? "the agent" : "you", task.prompt);
    }
  }
  text += "\n  /loop stop <id> stops one";
  app.transcript.push(Cell::info(std::move(text)));
}

void stop_loop(App& app, std::string_view id) {
  auto number = schedule::parse_id(id);
  if (!number) {
    app.transcript.push(Cell::error("which loop? — `/loop stop <id>`, and `/loop list` has the ids"));
    return;
  }
  bool removed = false;
  {
    auto locked = app.schedules->lock();
    removed = locked->remove(*number);
  }
  if (removed) {
    app.transcript.push(Cell::info(fmt::format("{} stopped", id_text(*number))));
  } else {
    app.transcript.push(Cell::error(fmt::format("no loop {} — /loop list has the ids", *number)));
  }
}

void start_loop(App& app, std::string_view word, std::string_view prompt) {
  auto interval = schedule::parse_interval(word);
  if (!interval) {
    app.transcript.push(Cell::error(fmt::format("`{}` is not an interval — use 60s, 5m, 2h, or 1d", word)));
    return;
  }
  auto added = app.schedules->add(*interval, std::string(prompt), /*by_agent=*/false, /*fire_now=*/true);
  if (auto* refused = std::get_if<schedule::Refusal>(&added)) {
    app.transcript.push(Cell::error(std::move(refused->text)));
    return;
  }
  const auto& id = std::get<std::string>(added);
  app.transcript.push(
      Cell::info(fmt::format("{0} · every {1} · /loop stop {0} ends it", id, schedule::format_interval(*interval))));
  // The new loop was added as due at once, so this call sends its first prompt right away when
  // idle. During a turn, the prompt waits for a later call.
  app.fire_due_schedules();
}

}  // namespace

void run_loop_command(App& app, std::string_view first, std::string_view rest) {
  // `/loop` alone or `/loop list` lists the loops. Any first word other than `stop` is read as an
  // interval, so `/loop 5m check` starts a loop with the prompt "check".
  if (first.empty() || first == "list") {
    list_loops(app);
  } else if (first == "stop") {
    stop_loop(app, rest);
  } else {
    start_loop(app, first, rest);
  }
}

void App::fire_due_schedules() {
  std::vector<std::uint32_t> expired;
  std::optional<schedule::Fired> fired;
  {
    auto locked = schedules->lock();
    const auto now = clock->now();
    expired = locked->expire(now);
    // Never while a turn runs: a due loop waits and fires once it is over.
    if (run_state == RunState::idle) fired = locked->take_due(now);
  }
  for (auto id : expired) transcript.push(Cell::info(fmt::format("{} expired after a week and has stopped", id_text(id))));
  if (!fired) return;
  // Both cells are pushed before sending, so the transcript shows the firing and the prompt ahead
  // of the reply.
  transcript.push(Cell::info(fmt::format("{} firing", id_text(fired->id))));
  transcript.push(Cell::user(fired->prompt));
  send_text(*this, std::move(fired->prompt));
}

}  // namespace vesk::tui
