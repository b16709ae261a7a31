// Keys, wheel turns and clicks of the views that take over the screen or the
// transcript area: the background task output viewer, the subagent list and
// a subagent's transcript, and the clicks that open them (a task row, the
// status line's shell count, a subagent row). The general key dispatch asks
// these first; what they do not take goes on to the main input.
#pragma once

#include <cstdint>
#include <string>

#include "terminal/event.hpp"
#include "tui/app.hpp"

namespace vesk::tui {

// Opens the output viewer on a background task, following its newest output.
void open_task_viewer(App& app, std::string task_id);

// Whether one of the views took the key (release events are never taken).
bool handle_view_key(App& app, const terminal::KeyEvent& key);
// Whether one of the views or their click areas took the mouse event.
bool handle_view_mouse(App& app, const terminal::MouseEvent& mouse);
// A paste goes nowhere while one of these views is in front.
bool view_refuses_paste(const App& app);

}  // namespace vesk::tui
