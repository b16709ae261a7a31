// The person's side of scheduled loops: the `/loop` command (start, list,
// stop) and the timer's firing of what is due. Both run on the event loop;
// the loops themselves live in the shared schedule::Schedules the agent's
// schedule tool also adds to.
#pragma once

#include <string_view>

#include "tui/app.hpp"

namespace vesk::tui {

// `/loop` with its arguments split at the first white space: `first` is the
// first word (empty without arguments), `rest` the remainder, trimmed.
void run_loop_command(App& app, std::string_view first, std::string_view rest);

}  // namespace vesk::tui
