/*
 * Carries out the App actions driven by input: submitting the prompt, starting or switching
 * sessions, interrupting a turn, answering permissions and toggling the transcript view. Calls to
 * the conversation return Answers, and success shows up on the conversation's update stream.
 * report_failure turns a failed Answer into a Failed update on the app's own channel, at once if
 * the Answer is already done, or otherwise from a detached watcher thread.
 */
#include "tui/session_control.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/logging.hpp"
#include "support/thread_start.hpp"
#include "support/utf8.hpp"
#include "tui/slash.hpp"
#include "tui/slash_run.hpp"

namespace vesk::tui {

void submit(App& app) {
  // Empty input is ignored. The text is recorded in the history before it is parsed, so commands
  // are recorded as well.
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
  // The user cell is pushed and the app marked busy before the prompt is sent, so the transcript
  // shows the prompt before any update for it arrives.
  app.transcript.push(Cell::user(text));
  app.scroll.reset();
  app.mark_busy();
  // Queued behind a running turn by the conversation; its end arrives as
  // updates, so the answer itself is not waited for.
  (void)app.conversation->prompt(std::move(text));
}

void start_session_on(App& app, std::string route, std::optional<std::string> model) {
  // The requested model is kept on the app before the call, for when the provider change arrives
  // on the stream.
  app.pending_model = model;
  auto answer = app.conversation->new_session_on(route, std::move(model));
  // Success comes as the reset and the provider change on the conversation's stream.
  report_failure(app, std::move(answer), "vesk-switch", [route](const conversation::ConversationError& error) {
    return fmt::format("could not switch to provider {}: {}", route, error.message());
  });
}

void start_new_session(App& app) {
  report_failure(app, app.conversation->new_session(), "vesk-new-session",
                 [](const conversation::ConversationError& error) { return error.message(); });
}

void report_failure(App& app, conversation::Answer<std::monostate> answer, std::string_view waiter,
                    std::function<std::optional<std::string>(const conversation::ConversationError&)> say) {
  using Result = conversation::Answer<std::monostate>::Result;
  // The lambda holds its own copy of the sender, so it can post from the watcher thread. When say
  // returns none, the failure is dropped without a message.
  auto post = [sender = app.own_updates, say = std::move(say)](const Result& done) mutable {
    if (done) return;
    if (auto text = say(done.error())) (void)sender.send(Update{Update::Failed{std::move(*text)}});
  };
  if (auto ready = answer.poll()) {
    post(*ready);
    return;
  }
  // The Answer is moved into a shared_ptr so that the detached thread owns it while it waits.
  auto held = std::make_shared<decltype(answer)>(std::move(answer));
  auto watcher = support::start_thread(waiter, [held, post = std::move(post)]() mutable { post(held->wait()); });
  if (watcher) {
    watcher->detach();
  } else {
    // When the thread cannot start, only a warning is logged, and a later failure of this call is
    // never shown.
    support::logging::logger("vesk_tui::app")->warn("could not watch a call to the agent error={}", watcher.error());
  }
}

void interrupt(App& app) {
  // With no turn running, an interrupt quits the app instead of cancelling.
  if (app.run_state == RunState::idle) {
    app.quit = true;
    return;
  }
  app.conversation->cancel();
  // The tool cells still running are marked Cancelled here, in the transcript; the const get_if
  // tests whether a cell is a running tool before the mutable one is written.
  for (auto& cell : app.transcript.cells) {
    if (const auto* tool = std::as_const(cell).get_if<Cell::Tool>(); tool && tool->running()) {
      cell.get_if<Cell::Tool>()->status = protocol::ToolStatus::Cancelled;
    }
  }
  app.transcript.push(Cell::info("cancelled"));
  app.mark_turn_over();
}

std::optional<conversation::PermissionId> open_permission_id(const App& app) {
  // A pending permission in the transcript comes first; otherwise the newest plan cell without a
  // verdict is the open request.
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
  // Once the answer is sent, the state goes back to running, since the turn goes on.
  app.run_state = RunState::running;
}

void toggle_full_transcript(App& app) {
  // While a subagent that still exists is being viewed, the key switches its recording between
  // compact and full instead of changing the main transcript.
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
