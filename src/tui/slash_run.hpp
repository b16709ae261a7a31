// Carrying out one slash command the person submitted, and sending a prompt
// text on their behalf. Both run on the event loop and never draw; work that
// waits on the agent runs elsewhere and reports back through the App's own
// update channel.
#pragma once

#include <string>
#include <string_view>

#include "tui/app.hpp"

namespace vesk::tui {

// `line` is the input as submitted; `name` and `args` come from parsing it trimmed.
void run_command(App& app, std::string_view line, std::string_view name, std::string_view args);

// Starts a turn with `text`; a refusal (a turn already running, the agent
// gone) comes back as a failure update. The caller shows the prompt.
void send_text(App& app, std::string text);

// The help text: the keys, then one line per row of the table.
std::string help_text(const slash_commands::SlashCommands& table);

}  // namespace vesk::tui
