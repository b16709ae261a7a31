// What the person's actions do to the conversation: submitting the input,
// interrupting the turn (or quitting when idle), answering the open
// permission request and switching the full transcript. Key handling calls
// these; none waits for the conversation (a prompt is queued behind the
// running turn, an answer or a cancel acts at once).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "conversation/conversation.hpp"
#include "tui/app.hpp"

namespace vesk::tui {

// Sends the input box as a prompt (or runs it as a slash command); nothing
// when no line holds a character.
void submit(App& app);
// A new session on another provider route. `model` is what the person chose
// for it, kept until the switch is reported so config.toml can keep it too;
// a switch that fails is reported, and the old session goes on.
void start_session_on(App& app, std::string route, std::optional<std::string> model);
// A new session on the same route; a failure is reported.
void start_new_session(App& app);
// Waits (elsewhere) for a call's answer and posts what `say` makes of a
// failure as a failure update; `say` returning none posts nothing.
void report_failure(App& app, conversation::Answer<std::monostate> answer, std::string_view waiter,
                    std::function<std::optional<std::string>(const conversation::ConversationError&)> say);
// Cancels the running turn; when idle, asks to quit.
void interrupt(App& app);
// The request an answer goes to: the pending permission request, else the
// newest plan without a verdict.
std::optional<conversation::PermissionId> open_permission_id(const App& app);
// Answers the open request; nothing when there is none.
void answer_permission_with_note(App& app, conversation::PermissionAnswer answer, std::optional<std::string> note);
void toggle_full_transcript(App& app);

}  // namespace vesk::tui
