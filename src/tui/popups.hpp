// The two pop-ups above the input box: the slash-command completions while
// a one-word "/" input is typed, and the "@" file-search results.
#pragma once

#include <cstdint>

#include "terminal/cell_buffer.hpp"
#include "terminal/layout.hpp"
#include "tui/app.hpp"

namespace vesk::tui::draw {

// The pop-up row's height: 0 with nothing to show.
std::uint16_t popup_height(const App& app);
void draw_popups(const App& app, terminal::Buffer& buffer, const terminal::Rect& area);

}  // namespace vesk::tui::draw
