#include "tui/session_control.hpp"

#include <algorithm>
#include <utility>

#include "support/utf8.hpp"
#include "tui/slash_run.hpp"

namespace vesk::tui {

void submit(App& app) {
  if (!app.input.has_text()) return;
  std::string text = app.input.take_text();
  app.input.row = 0;
  app.input.column = 0;
  app.history.submit(text);
  // A path such as /usr/bin/env is not a command word, so it reaches the model.
  if (auto command = slash::parse(support::utf8::trim_white_space(text))) {
    run_command(app, text, command->name, command->args);
    return;
  }
  app.transcript.push(Cell::user(text));
  app.scroll.reset();
  app.mark_busy();
  // Queued behind a running turn by the conversation; its end arrives as
  // updates, so the answer itself is not waited for.
  (void)app.conversation->prompt(std::move(text));
}

void interrupt(App& app) {
  if (app.run_state == RunState::idle) {
    app.quit = true;
    return;
  }
  app.conversation->cancel();
  for (auto& cell : app.transcript.cells) {
    if (const auto* tool = std::as_const(cell).get_if<Cell::Tool>(); tool && tool->running()) {
      cell.get_if<Cell::Tool>()->status = protocol::ToolStatus::Cancelled;
    }
  }
  app.transcript.push(Cell::info("cancelled"));
  app.mark_turn_over();
}

std::optional<conversation::PermissionId> open_permission_id(const App& app) {
  if (app.transcript.pending) return conversation::PermissionId{app.transcript.pending->id};
  const auto& cells = app.transcript.cells;
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    if (const auto* plan = it->get_if<Cell::Plan>(); plan && !plan->verdict) {
      return conversation::PermissionId{plan->id};
    }
  }
  return std::nullopt;
}

void answer_permission_with_note(App& app, conversation::PermissionAnswer answer, std::optional<std::string> note) {
  const auto id = open_permission_id(app);
  if (!id) return;
  app.conversation->respond_to_permission(*id, answer, std::move(note));
  app.transcript.answer_permission(*id, answer);
  app.run_state = RunState::running;
}

void toggle_full_transcript(App& app) {
  if (app.viewed_subagent &&
      std::any_of(app.subagents.begin(), app.subagents.end(),
                  [&](const auto& s) { return s.agent_id == *app.viewed_subagent; })) {
    app.recording.compact = !app.recording.compact;
    app.recording.scroll.reset();
    return;
  }
  app.full_transcript = !app.full_transcript;
  app.scroll.reset();
  app.set_flash(app.full_transcript ? "full transcript on" : "full transcript off");
}

}  // namespace vesk::tui
