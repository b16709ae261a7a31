/*
 * Sends keys, wheel turns and clicks to whichever takeover view is in front, in a fixed order: the
 * task output viewer, then the subagent list, then a subagent's transcript. Scroll positions are
 * optional offsets in `App`, where no value means following the bottom. The handlers step from the
 * current row with saturating arithmetic, so an offset never wraps. The task viewer's offset is
 * left unclamped here for drawing to clamp, while the subagent transcript returns to following
 * once scrolling down reaches its bottom. Clicks use the areas the last drawn frame recorded, and
 * the task rows and shell count are checked before the list and the transcript.
 */
#include "tui/view_keys.hpp"

#include <algorithm>
#include <limits>

#include "tui/session_control.hpp"
#include "tui/subagent_views.hpp"

namespace vesk::tui {
namespace {

using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::MouseEvent;
using terminal::MouseKind;

constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();

// Sums past the largest size_t stop at it: kMost + 1 gives kMost.
std::size_t saturating_add(std::size_t a, std::size_t b) { return a > kMost - b ? kMost : a + b; }
// Differences below zero stop at 0: 3 − 10 gives 0.
std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// --- the task output viewer ---

// Where the viewer stands: the offset the person set, else the bottom the
// last frame used. Drawing clamps whatever is set here.
std::size_t task_row(const App& app) { return app.task_scroll.value_or(app.preview_max_scroll); }

// Arrows move 1 row and pages move 10 from the current row, which may pass the bottom (40 down
// gives 41). End clears the offset so the viewer follows the bottom again, and Escape closes the
// viewer.
void task_viewer_key(App& app, const KeyEvent& key) {
  const std::size_t row = task_row(app);
  switch (key.code) {
    case KeyCode::up: app.task_scroll = saturating_sub(row, 1); break;
    case KeyCode::down: app.task_scroll = saturating_add(row, 1); break;
    case KeyCode::page_up: app.task_scroll = saturating_sub(row, 10); break;
    case KeyCode::page_down: app.task_scroll = saturating_add(row, 10); break;
    case KeyCode::home: app.task_scroll = 0; break;
    case KeyCode::end: app.task_scroll.reset(); break;
    case KeyCode::escape: app.task_viewer.reset(); break;
    default: break;
  }
}

// --- the subagent list ---

void subagent_list_key(App& app, const KeyEvent& key) {
  const std::size_t count = app.subagents.size();
  // With no subagents, last is 0, so moves keep the selection at 0, and Enter's bounds check opens
  // nothing.
  const std::size_t last = count > 0 ? count - 1 : 0;
  // Called only while the list is open, so the optional holds a value.
  std::size_t& selected = *app.subagent_list;
  const bool ch = key.code == KeyCode::character;
  if (key.code == KeyCode::enter) {
    if (selected < count) show_subagent(app, app.subagents[selected].agent_id);
  } else if (key.code == KeyCode::up || (ch && key.ch == U'k')) {
    // The min with last also pulls a selection that is past the end back into range.
    selected = std::min(saturating_sub(selected, 1), last);
  } else if (key.code == KeyCode::down || (ch && key.ch == U'j')) {
    selected = std::min(saturating_add(selected, 1), last);
  } else if (key.code == KeyCode::escape || (ch && key.ch == U'q')) {
    app.subagent_list.reset();
  }
}

// --- a subagent's transcript ---

std::size_t recording_bottom(const App& app) {
  // The offset that shows the last rows: 50 content rows in a 10-row view give 40. Content that
  // fits gives 0.
  return saturating_sub(app.recording.content, app.recording.viewport);
}
// A page is the view's height less one row, so one row stays on screen across a turn: 10 gives 9.
// It is never below 1, so even a view of 0 or 1 row moves.
std::size_t recording_page(const App& app) { return std::max<std::size_t>(saturating_sub(app.recording.viewport, 1), 1); }

void recording_up(App& app, std::size_t rows) {
  // A view that is following starts from its bottom: with a bottom of 40, one row up gives 39.
  app.recording.scroll = saturating_sub(app.recording.scroll.value_or(recording_bottom(app)), rows);
}

// Down moves only a view that has left the bottom; reaching it follows the newest output again.
void recording_down(App& app, std::size_t rows) {
  auto& scroll = app.recording.scroll;
  if (!scroll) return;
  const std::size_t next = saturating_add(*scroll, rows);
  // From 39, one row down gives 40, which reaches the bottom of 40 and clears the offset.
  if (next >= recording_bottom(app)) {
    scroll.reset();
  } else {
    scroll = next;
  }
}

void subagent_view_key(App& app, const KeyEvent& key) {
  const bool ch = key.code == KeyCode::character;
  const bool control = key.mods.control;
  // Control characters are matched before the plain keys, so ctrl-k and ctrl-j scroll like k and
  // j. A control character not listed does nothing, because the chain below is skipped.
  if (ch && control) {
    switch (key.ch) {
      case U'c': interrupt(app); break;
      case U'g': cycle_subagent(app); break;
      case U'l': app.recording.scroll.reset(); break;
      case U'o': toggle_full_transcript(app); break;
      case U'k': recording_up(app, 1); break;
      case U'j': recording_down(app, 1); break;
      case U'q': close_subagent(app); break;
      default: break;
    }
  } else if (key.code == KeyCode::up || (ch && key.ch == U'k')) {
    recording_up(app, 1);
  } else if (key.code == KeyCode::down || (ch && key.ch == U'j')) {
    recording_down(app, 1);
  } else if (key.code == KeyCode::home) {
    app.recording.scroll = 0;
  } else if (key.code == KeyCode::end) {
    app.recording.scroll.reset();
  } else if (key.code == KeyCode::page_up) {
    recording_up(app, recording_page(app));
  } else if (key.code == KeyCode::page_down) {
    recording_down(app, recording_page(app));
  } else if (key.code == KeyCode::tab) {
    toggle_last_expandable(app);
  } else if (key.code == KeyCode::escape || (ch && key.ch == U'q')) {
    close_subagent(app);
  }
  // Whatever was selected belongs to the view as it was before the key.
  app.selection.clear();
}

bool inside(const terminal::Rect& area, std::uint16_t column, std::uint16_t row) {
  // The sums are taken in size_t, so an area ending past the last coordinate does not wrap. The
  // right and bottom edges are exclusive.
  const std::size_t right = std::min<std::size_t>(std::size_t{area.x} + area.width, 65535);
  const std::size_t bottom = std::min<std::size_t>(std::size_t{area.y} + area.height, 65535);
  return column >= area.x && column < right && row >= area.y && row < bottom;
}

bool left_press(const MouseEvent& mouse) {
  return mouse.kind == MouseKind::press && mouse.button == terminal::MouseButton::left;
}

}  // namespace

// Clearing the offset keeps a position left over from an earlier task from carrying into this one.
void open_task_viewer(App& app, std::string task_id) {
  app.task_viewer = std::move(task_id);
  app.task_scroll.reset();
}

bool handle_view_key(App& app, const KeyEvent& key) {
  // Release events are never taken. A view that is open takes every other key, bound or not, so
  // the main input sees none of them.
  if (key.kind == terminal::KeyKind::release) return false;
  if (app.task_viewer) {
    task_viewer_key(app, key);
    return true;
  }
  if (app.subagent_list) {
    subagent_list_key(app, key);
    return true;
  }
  if (subagent_view_open(app)) {
    subagent_view_key(app, key);
    return true;
  }
  return false;
}

bool handle_view_mouse(App& app, const MouseEvent& mouse) {
  // The task viewer takes every mouse event, scrolling 3 rows per wheel turn, so clicks on areas
  // behind it do nothing.
  if (app.task_viewer) {
    const std::size_t row = task_row(app);
    if (mouse.kind == MouseKind::wheel_down) app.task_scroll = saturating_add(row, 3);
    if (mouse.kind == MouseKind::wheel_up) app.task_scroll = saturating_sub(row, 3);
    return true;
  }
  if (left_press(mouse)) {
    // These areas come from the last drawn frame, and a click on one opens that task's output even
    // while the subagent list or a transcript is open.
    for (const auto& [area, id] : app.task_targets) {
      if (inside(area, mouse.column, mouse.row)) {
        open_task_viewer(app, id);
        return true;
      }
    }
    if (app.shell_badge && inside(*app.shell_badge, mouse.column, mouse.row)) {
      // The shell count toggles the task pane, and the selection is cleared as the screen under it
      // changes.
      app.task_pane_open = !app.task_pane_open;
      app.selection.clear();
      return true;
    }
  }
  if (app.subagent_list) {
    const std::size_t last = app.subagents.empty() ? 0 : app.subagents.size() - 1;
    std::size_t& selected = *app.subagent_list;
    if (mouse.kind == MouseKind::wheel_down) selected = std::min(saturating_add(selected, 1), last);
    if (mouse.kind == MouseKind::wheel_up) selected = std::min(saturating_sub(selected, 1), last);
    // The list takes every mouse event, including a click that misses every row, which leaves the
    // list open.
    if (left_press(mouse)) open_subagent_at(app, mouse.row);
    return true;
  }
  if (subagent_view_open(app)) {
    if (mouse.kind == MouseKind::wheel_down || mouse.kind == MouseKind::wheel_up) {
      app.selection.clear();
      if (mouse.kind == MouseKind::wheel_down) recording_down(app, 3);
      if (mouse.kind == MouseKind::wheel_up) recording_up(app, 3);
      return true;
    }
    // Events other than wheel turns in a subagent transcript are not taken, so they go on to the
    // caller's other handling.
    return false;
  }
  // With no view open, a left click on a subagent row opens it, and the result says whether it
  // did.
  return left_press(mouse) && open_subagent_at(app, mouse.row);
}

bool view_refuses_paste(const App& app) {
  // The same three views that take every key.
  return app.task_viewer || app.subagent_list || subagent_view_open(app);
}

}  // namespace vesk::tui
