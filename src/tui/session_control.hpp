// What the person's actions do to the conversation: submitting the input,
// interrupting the turn (or quitting when idle), answering the open
// permission request and switching the full transcript. Key handling calls
// these; none waits for the conversation (a prompt is queued behind the
// running turn, an answer or a cancel acts at once).
#pragma once

#include <optional>
#include <string>

#include "conversation/conversation.hpp"
#include "tui/app.hpp"

namespace vesk::tui {

// Sends the input box as a prompt (or runs it as a slash command); nothing
// when no line holds a character.
void submit(App& app);
// Cancels the running turn; when idle, asks to quit.
void interrupt(App& app);
// The request an answer goes to: the pending permission request, else the
// newest plan without a verdict.
std::optional<conversation::PermissionId> open_permission_id(const App& app);
// Answers the open request; nothing when there is none.
void answer_permission_with_note(App& app, conversation::PermissionAnswer answer, std::optional<std::string> note);
void toggle_full_transcript(App& app);

}  // namespace vesk::tui
