// The modal views drawn over or beside the transcript: the full-screen
// output viewer of a background task, the model / provider / MCP pickers,
// the rewind and plan review panels, the subagent view's title and footer
// and the subagent list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/cell_buffer.hpp"
#include "terminal/layout.hpp"
#include "tui/app.hpp"

namespace vesk::tui::draw {

struct PickerRow {
  std::string key;
  std::string text;
  bool current = false;
  bool operator==(const PickerRow&) const = default;
};

// The open picker's rows as its filter leaves them.
std::vector<PickerRow> picker_rows(const App& app);
// " 3. fix the tests": the turn number from 1, whitespace runs folded.
std::string rewind_label(std::uint64_t number, std::string_view text);

// `v` as a width or height of a cell area, at most 65535.
std::uint16_t clamp16(std::size_t v);

// With the highlighted MCP server's whole text when its row is cut at `frame_width`.
std::uint16_t picker_height(const App& app, std::uint16_t frame_height, std::uint16_t frame_width);
std::uint16_t rewind_height(const App& app, std::uint16_t frame_height, std::uint16_t frame_width);

void draw_task_viewer(App& app, terminal::Buffer& buffer, const terminal::Rect& area);
void draw_picker(const App& app, terminal::Buffer& buffer, const terminal::Rect& area);
void draw_rewind(const App& app, terminal::Buffer& buffer, const terminal::Rect& area);
void draw_plan_review(const App& app, terminal::Buffer& buffer, const terminal::Rect& area);
void draw_subagent_view_bars(const App& app, terminal::Buffer& buffer, const terminal::Rect& top,
                             const terminal::Rect& status);
void draw_subagent_list(App& app, terminal::Buffer& buffer, const terminal::Rect& frame);

}  // namespace vesk::tui::draw
