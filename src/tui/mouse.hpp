// The transcript's share of the mouse: a left-button drag selects text and
// its release copies it (the person's own copy action, the only way text
// reaches the clipboard from the transcript), a click on a web address opens
// it in the browser, a click elsewhere on a tool run opens or closes it, and
// the wheel scrolls.
#pragma once

#include "terminal/event.hpp"
#include "tui/app.hpp"

namespace vesk::tui {

void transcript_mouse(App& app, const terminal::MouseEvent& mouse);

}  // namespace vesk::tui
