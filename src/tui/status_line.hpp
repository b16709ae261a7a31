// The one-line bars and small panels around the transcript: the top line
// (directory, context use), the working line (spinner, time, tokens), the
// status line (policy, provider, model, effort, shells, tier, notice), the
// permission prompt and the subagent and background task panels. Each draws
// into the area the frame gives it and records its click areas in the App.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "terminal/cell_buffer.hpp"
#include "terminal/layout.hpp"
#include "tui/app.hpp"

namespace vesk::tui::draw {

// 9999, 12.3k, 1.0M.
std::string tokens(std::uint64_t n);
// `text` cut to `max` cells with "…", at a word break when there is one.
std::string shorten(std::string_view text, std::size_t max);
// The first three words of a subagent's task, at most 24 cells.
std::string subagent_title(std::string_view label);
// The label a subagent is known by: its title, its task, or its id.
std::string subagent_label(const conversation::SubagentView& view);

// Every control character (C0, DEL, C1) as a space.
std::string blank_controls(std::string_view text);

bool is_running(const conversation::SubagentView& view);
std::size_t running_subagents(const App& app);

void draw_top_line(const App& app, terminal::Buffer& buffer, const terminal::Rect& area);
void draw_working_line(const App& app, terminal::Buffer& buffer, const terminal::Rect& area);
void draw_status_line(App& app, terminal::Buffer& buffer, const terminal::Rect& area);
void draw_permission(const App& app, terminal::Buffer& buffer, const terminal::Rect& area);
void draw_subagent_panel(App& app, terminal::Buffer& buffer, const terminal::Rect& area);
void draw_task_panel(App& app, terminal::Buffer& buffer, const terminal::Rect& area);

}  // namespace vesk::tui::draw
