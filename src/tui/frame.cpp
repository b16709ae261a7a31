/*
 * Lays out and draws one frame of the interface. `frame_layout` gives each `Row` a fixed height, 0
 * hiding it, and lets the transcript take what is left; `draw_frame` clears the buffer and the
 * selection, then calls each row's drawer and returns the input's cursor position. Drawing also
 * writes state back into `App`: the transcript's scroll offset, viewport and content heights, hit
 * rows, the scroll hint's rectangle, and the rows and bounds of the selection. The task viewer,
 * when open, takes the whole frame instead.
 */
#include "tui/frame.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "terminal/block.hpp"
#include "terminal/grapheme.hpp"
#include "terminal/paragraph.hpp"
#include "tui/overlays.hpp"
#include "tui/popups.hpp"
#include "tui/selection.hpp"
#include "tui/status_line.hpp"
#include "tui/subagent_views.hpp"
#include "tui/theme.hpp"
#include "tui/transcript_view.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Constraint;
using terminal::Line;
using terminal::Rect;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;

// Top-to-bottom order of the split and the index into the height vector, whose 13 entries must
// match this enum.
enum Row : std::size_t {
  kTop = 0,
  kTranscript,
  kPopup,
  kWorking,
  kHint,
  kInput,
  kTasks,
  kPermission,
  kPicker,
  kRewind,
  kPlan,
  kStatus,
  kSubagents,
};

bool mcp_picker_open(const App& app) { return app.picker && app.picker->kind == Picker::Kind::mcp; }

// The input is hidden while a permission is asked, the MCP picker is open or a plan is under
// review.
bool input_shown(const App& app) {
  return app.run_state != RunState::waiting && !mcp_picker_open(app) && !app.plan_review;
}

std::uint16_t input_height(const App& app, std::uint16_t frame_width) {
  // The frame width less the two border columns, at least 1.
  const std::uint16_t w = std::max<std::uint16_t>(frame_width > 2 ? frame_width - 2 : 0, 1);
  const std::size_t r = app.input.wrapped_rows(w);
  if (r > 65535) return 10;
  // An input with 0 wrapped rows still takes 3 rows; text rows are capped at 8, plus 2 for the
  // border: 3 rows give 5, 12 give 10.
  return r == 0 ? 3 : static_cast<std::uint16_t>(std::min<std::size_t>(r, 8) + 2);
}

// The theme's colours for cells that use them. The theme is fixed by the
// first prompt or change drawn once the terminal has told its background (or
// that it will not): a resumed session's first frame already holds prompts,
// and deciding then would give a light terminal the dark shades for good.
void apply_theme(RenderSettings& settings, const std::vector<Cell>& cells) {
  if (!background_settled()) return;
  // Only a user cell or a tool cell with a result counts as a prompt or change.
  const bool themed = std::ranges::any_of(cells, [](const Cell& c) {
    const auto* tool = c.get_if<Cell::Tool>();
    return c.get_if<Cell::User>() || (tool && tool->result);
  });
  if (!themed) return;
  settings.theme = detect_theme();
  settings.prompt_shade = prompt_shade(settings.theme, terminal_background());
}

// The transcript area with its scrolling, hint and tool rows.
void draw_transcript(App& app, terminal::Buffer& buffer, const Rect& area) {
  const bool subagent = subagent_view_open(app);
  TranscriptLines rendered;
  std::vector<Line> extra;
  if (subagent) {
    const auto& rec = app.recording;
    RenderSettings settings;
    settings.width = area.width;
    settings.full = !rec.compact;
    apply_theme(settings, rec.recorded.cells);
    // Reloaded once a second as a whole: a cache would only churn.
    rendered = render_transcript(rec.recorded.cells, rec.expanded, settings);
    if (rec.error) extra.push_back(Line::plain(blank_controls(*rec.error), TextStyle::with_fg(colors::kRed)));
    if (rendered.size() == 0 && !rec.error) extra.push_back(Line::plain("Loading recorded transcript…"));
  } else {
    // Each mode has its own cache, made on first use, since `full` changes the rendering.
    auto& cache = app.full_transcript ? app.full_render_cache : app.render_cache;
    if (!cache) cache = std::make_shared<RenderCache>();
    RenderSettings settings;
    settings.width = area.width;
    settings.full = app.full_transcript;
    apply_theme(settings, app.transcript.cells);
    rendered = render_transcript(app.transcript.cells, app.expanded, settings, cache.get());
  }
  const std::size_t content = rendered.size() + extra.size();
  const std::size_t viewport = area.height;
  // 100 rows in a 20-row viewport put the bottom at offset 80.
  const std::size_t bottom = content > viewport ? content - viewport : 0;
  // No offset means the view follows the bottom.
  std::optional<std::size_t>& offset = subagent ? app.recording.scroll : app.scroll;
  if (subagent) {
    app.recording.viewport = viewport;
    app.recording.content = content;
  } else {
    app.viewport_height = viewport;
    app.content_height = content;
  }
  // Pulls a stale offset back in after the content shrank.
  if (offset) offset = std::min(*offset, bottom);
  if (!subagent && app.reveal_plan) {
    app.reveal_plan = false;
    if (auto t = rendered.first_plan_row()) {
      const std::size_t c = offset.value_or(bottom);
      // A plan row above the view becomes the top row; one below becomes the last: row 50 in 20
      // rows gives offset 31, capped at the bottom.
      if (*t < c) offset = *t;
      else if (viewport > 0 && *t >= c + viewport) offset = std::min(*t - viewport + 1, bottom);
    }
  }
  const std::size_t o = offset.value_or(bottom);
  {
    app.hit_rows.clear();
    std::vector<std::pair<std::size_t, std::size_t>> rows;
    // Maps each screen row to the cell it shows.
    rendered.run_rows(o, o + viewport, rows);
    for (auto [row, cell] : rows) app.hit_rows.emplace_back(clamp16(area.y + row - o), cell);
  }
  terminal::clear_area(buffer, area);
  // The selection works on the rows as shown, so what is copied is what was seen.
  std::vector<Line> shown;
  std::vector<std::string> texts;
  for (std::size_t k = 0; k < viewport && o + k < content; ++k) {
    const std::size_t row = o + k;
    // Rows past the rendered transcript come from `extra`.
    shown.push_back(selection::visible_line(row < rendered.size() ? rendered.line(row) : extra[row - rendered.size()]));
    texts.push_back(shown.back().text());
  }
  app.selection.add_rows(area.y, texts);
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> bounds;
  rendered.bounds(o, o + viewport, bounds);
  for (const auto& [row, b] : bounds) app.selection.bounds[clamp16(area.y + row - o)] = b;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const auto y = clamp16(area.y + k);
    terminal::draw_line(buffer, {area.x, y}, area.width, app.selection.highlight(y, std::move(shown[k])));
  }

  app.scroll_hint.reset();
  // Shown only while scrolled up with rows below: content 100, offset 50, viewport 20 gives "↓ 30
  // more lines".
  if (area.height > 0 && offset && content > o + viewport) {
    const std::string hint = fmt::format(" ↓ {} more lines ", content - (o + viewport));
    const std::size_t w = terminal::display_width(hint);
    // Centred and drawn only when it fits the width; `scroll_hint` holds its rectangle for this
    // frame.
    if (w <= area.width) {
      const auto x = clamp16(area.x + (area.width - w) / 2);
      const auto y = clamp16(area.y + area.height - 1);
      buffer.set_text({x, y}, hint, terminal::Style{colors::kBlack, colors::kCyan, 0});
      app.scroll_hint = Rect{x, y, clamp16(w), 1};
    }
  }
}

// The cached prompt the last request did not use: a new session would start
// from it again.
void draw_cache_hint(const App& app, terminal::Buffer& buffer, const Rect& area) {
  if (area.empty() || !app.cache_hint) return;
  const auto text = fmt::format("new session to save {} tokens", tokens(*app.cache_hint));
  terminal::draw_line(buffer, {area.x, area.y}, area.width, Line::plain(text, TextStyle::with_fg(colors::kYellow)));
}

std::optional<terminal::Position> draw_input(App& app, terminal::Buffer& buffer, const Rect& area) {
  if (area.empty()) return std::nullopt;
  terminal::Block block;
  block.border_style = TextStyle::with_fg(colors::kDarkGray);
  const char* title = app.plan_mode ? " message — plan mode, the agent plans before it builds " : " message ";
  // Overrides the plan-mode title while a note on a reviewed plan is written.
  if (app.plan_review && app.plan_note) title = " what should change? ";
  block.title = Line::plain(title);
  block.draw(buffer, area);
  const Rect inner = block.inner(area);
  // Fewer than 3 rows leave no text row inside the border, so no cursor is returned.
  if (area.height < 3 || inner.empty()) return std::nullopt;
  const auto w = std::max<std::uint16_t>(inner.width, 1);
  const auto cursor = app.input.wrapped_cursor(w);
  const std::size_t h = inner.height;
  // Scrolls so the cursor's row is the last one shown: cursor row 10 in 6 rows starts at row 5.
  const std::size_t first = cursor.row >= h ? cursor.row - (h - 1) : 0;
  std::vector<std::string> shown;
  for (const auto& row : app.input.wrapped_lines_between(w, first, h)) shown.push_back(selection::visible_text(row));
  app.selection.add_rows(inner.y, shown);
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const auto y = clamp16(inner.y + k);
    terminal::draw_line(buffer, {inner.x, y}, inner.width, app.selection.highlight(y, Line::plain(shown[k])));
  }
  const std::size_t cx = inner.x + cursor.column;
  const std::size_t cy = inner.y + (cursor.row - first);
  // A cursor outside the inner area, such as one in the column just past a full row, is not
  // placed.
  if (cx < inner.right() && cy < inner.bottom()) return terminal::Position{clamp16(cx), clamp16(cy)};
  return std::nullopt;
}

}  // namespace

// Splits on grapheme clusters by display width; a row is only broken when it already holds
// something, so a cluster wider than `width` sits alone, and empty text gives one empty row. Width
// 3 turns "abcd" into "abc" and "d".
std::vector<std::string> wrap_cells(std::string_view text, std::size_t width) {
  std::vector<std::string> out(1);
  std::size_t used = 0;
  for (const auto& c : terminal::cluster_spans(text)) {
    const std::size_t cw = c.width;
    if (!out.back().empty() && used + cw > width) out.emplace_back(), used = 0;
    out.back().append(text.substr(c.begin, c.end - c.begin));
    used += cw;
  }
  return out;
}

std::vector<Rect> frame_layout(const App& app, const Rect& area) {
  std::vector<std::uint16_t> h(13, 0);
  const std::size_t running = running_subagents(app);
  // The subagent view and the full transcript keep only the top, transcript, status and subagent
  // rows.
  const bool takeover = subagent_view_open(app) || app.full_transcript;
  h[kTop] = 1;
  if (takeover) {
    h[kStatus] = 1;
    // Up to 6 running subagents, hidden while one of them is viewed.
    h[kSubagents] = subagent_view_open(app) ? 0 : clamp16(std::min<std::size_t>(running, 6));
  } else {
    const bool shown = input_shown(app);
    // The working line stays after a turn ends while `last_turn` is set.
    if (app.run_state != RunState::idle || app.turn_started || app.last_turn) h[kWorking] = 1;
    h[kHint] = shown && app.cache_hint ? 1 : 0;
    h[kInput] = shown ? input_height(app, area.width) : 0;
    h[kTasks] = app.task_pane_open ? clamp16(std::min<std::size_t>(app.tasks.size(), 6)) : 0;
    h[kPermission] = app.run_state == RunState::waiting ? 4 : 0;
    h[kPopup] = shown ? popup_height(app) : 0;
    h[kPicker] = picker_height(app, area.height, area.width);
    h[kRewind] = rewind_height(app, area.height, area.width);
    h[kPlan] = app.plan_review ? 7 : 0;
    // Hidden under the MCP picker, a plan review or a permission question unless subagents are
    // running.
    h[kStatus] = running > 0 || !(mcp_picker_open(app) || app.plan_review || app.run_state == RunState::waiting) ? 1 : 0;
    h[kSubagents] = clamp16(std::min<std::size_t>(running, 6));
  }
  std::vector<Constraint> constraints;
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Every other row gets exactly its height; the transcript takes the rest, at least 1 row.
    constraints.push_back(i == kTranscript ? Constraint::min(1) : Constraint::length(h[i]));
  }
  return terminal::split_vertical(area, constraints);
}

std::optional<terminal::Position> draw_frame(App& app, terminal::Buffer& buffer) {
  buffer.clear();
  // The selection describes this frame only.
  app.selection.rows.clear();
  app.selection.bounds.clear();
  const Rect area = terminal::area_of(buffer);
  // The task viewer replaces the whole frame and shows no input cursor.
  if (app.task_viewer) {
    app.task_targets.clear();
    draw_task_viewer(app, buffer, area);
    return std::nullopt;
  }
  const auto rows = frame_layout(app, area);
  draw_transcript(app, buffer, rows[kTranscript]);
  draw_popups(app, buffer, rows[kPopup]);
  draw_cache_hint(app, buffer, rows[kHint]);
  const auto cursor = draw_input(app, buffer, rows[kInput]);
  draw_permission(app, buffer, rows[kPermission]);
  draw_working_line(app, buffer, rows[kWorking]);
  draw_subagent_panel(app, buffer, rows[kSubagents]);
  draw_task_panel(app, buffer, rows[kTasks]);
  draw_top_line(app, buffer, rows[kTop]);
  draw_picker(app, buffer, rows[kPicker]);
  draw_rewind(app, buffer, rows[kRewind]);
  draw_plan_review(app, buffer, rows[kPlan]);
  draw_status_line(app, buffer, rows[kStatus]);
  // Drawn after the other rows so the subagent view's bars overwrite the top and status rows.
  if (subagent_view_open(app)) draw_subagent_view_bars(app, buffer, rows[kTop], rows[kStatus]);
  // Drawn last, over the whole area, so what it paints lands on top of the rows.
  draw_subagent_list(app, buffer, area);
  return cursor;
}

}  // namespace vesk::tui::draw
