// One whole frame of the interactive session drawn from the App: the top
// line, the transcript with its scrolling, the new-session hint, the input
// box with the cursor, the working and status lines, the permission prompt,
// the panels and the overlays. Drawing writes back only what the next clicks and keys need:
// the transcript's scroll extent, the rows of tool runs, and the click
// areas of the hint, the shell badge, tasks and subagents.
//
//   auto cursor = draw_frame(app, screen.frame());  // then present it
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "terminal/cell_buffer.hpp"
#include "terminal/layout.hpp"
#include "tui/app.hpp"

namespace vesk::tui::draw {

// Draws the frame into `buffer` (cleared first); returns where the cursor
// stands, none when it is hidden.
std::optional<terminal::Position> draw_frame(App& app, terminal::Buffer& buffer);

// `text` cut into pieces of at most `width` cells, breaking anywhere; a
// cluster wider than the width stands alone.
std::vector<std::string> wrap_cells(std::string_view text, std::size_t width);

// The 13 rows of the frame's layout, top to bottom.
std::vector<terminal::Rect> frame_layout(const App& app, const terminal::Rect& area);

}  // namespace vesk::tui::draw
