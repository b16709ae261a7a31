/*
 * Routes mouse events over the transcript. A wheel turn clears any selection and scrolls three
 * lines. A left press on the scroll hint goes back to the newest output; a press elsewhere anchors
 * a selection, which a drag extends. A release copies the selected text if there is any. Otherwise
 * it opens a link under an unmoved click, and failing that it toggles the row's tool run.
 */
#include "tui/mouse.hpp"

#include <fmt/format.h>

#include "oauth/browser.hpp"
#include "tui/key_dispatch.hpp"
#include "tui/subagent_views.hpp"

namespace vesk::tui {
namespace {

using terminal::MouseKind;

// Queues `text` for the clipboard; the event loop writes it after this event.
void copy_selected(App& app, std::string text) {
  // Counts the copied lines: "a\nb" counts 2, a trailing newline adds none ("a\n" counts 1), and
  // empty text counts 0, giving "copied 0 lines".
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    ++lines;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  app.pending_copy = std::move(text);
  app.set_flash(lines == 1 ? std::string("copied the selection") : fmt::format("copied {} lines", lines));
}

bool on_scroll_hint(const App& app, std::uint16_t row, std::uint16_t column) {
  if (!app.scroll_hint || app.scroll_hint->y != row) return false;
  const auto& hint = *app.scroll_hint;
  // The hint covers columns x to x + width - 1 on its row.
  return column >= hint.x && column < hint.x + hint.width;
}

void release(App& app, selection::CellPos cell) {
  auto& chosen = app.selection;
  std::optional<std::string> link;
  // A link is looked up only for a click that neither left its anchor nor dragged, and before
  // release() is called.
  if (chosen.anchor == cell && !chosen.dragging) link = selection::link_at(chosen.rows, cell.row, cell.column);
  if (auto text = chosen.release()) {
    copy_selected(app, std::move(*text));
    return;
  }
  if (link) {
    // The opener takes web addresses only; a failure leaves the click unanswered.
    (void)oauth::open_in_browser(*link);
    return;
  }
  (void)toggle_at(app, cell.row);
}

}  // namespace

void transcript_mouse(App& app, const terminal::MouseEvent& mouse) {
  const selection::CellPos cell{mouse.row, mouse.column};
  switch (mouse.kind) {
    case MouseKind::wheel_up:
      app.selection.clear();
      scroll_up(app, 3);
      return;
    case MouseKind::wheel_down:
      app.selection.clear();
      scroll_down(app, 3);
      return;
    default:
      break;
  }
  // The wheel works with any button; everything else needs the left one.
  if (mouse.button != terminal::MouseButton::left) return;
  switch (mouse.kind) {
    case MouseKind::press:
      if (on_scroll_hint(app, mouse.row, mouse.column)) {
        app.scroll.reset();
        return;
      }
      app.selection.press(cell);
      return;
    case MouseKind::drag:
      app.selection.drag(cell);
      return;
    case MouseKind::release:
      release(app, cell);
      return;
    default:
      return;
  }
}

}  // namespace vesk::tui
