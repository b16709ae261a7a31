// Screen: the drawing terminal. It keeps the frame the terminal shows and the
// one being drawn; present() sends only the cells that differ, then places
// or hides the cursor. The event loop draws into frame() after every event
// and presents it; resize() and invalidate() make the next present paint
// every cell (after a size change, or after the terminal was given away).
//
//   Screen screen(backend, size);
//   screen.frame().set_text({0, 0}, "hello", {});
//   if (auto r = screen.present(Position{5, 0}); !r) return r;
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "terminal/backend.hpp"
#include "terminal/cell_buffer.hpp"
#include "terminal/terminal_error.hpp"

namespace vesk::terminal {

class Screen {
 public:
  Screen(std::shared_ptr<Backend> backend, Size size);

  Size size() const { return next_.size(); }
  // The frame being drawn; blank after each present.
  Buffer& frame() { return next_; }

  // Sends the changes since the last present and shows the cursor at
  // `cursor`, or hides it when there is none. After a failed write the whole
  // screen is painted again next time.
  std::expected<void, TerminalError> present(std::optional<Position> cursor);

  // Adopts the backend's current size when it changed; the next present then
  // clears the screen and paints everything. The frame is blank afterwards.
  std::expected<void, TerminalError> autoresize();
  void resize(Size size);

  // The terminal's contents are no longer known: repaint everything next time.
  void invalidate() { repaint_ = true; }
  // Something else showed the cursor (leaving the full screen does).
  void note_cursor_shown() { cursor_visible_ = true; }

  Backend& backend() { return *backend_; }

 private:
  std::shared_ptr<Backend> backend_;
  Buffer shown_;
  Buffer next_;
  bool repaint_ = true;
  bool cursor_visible_ = true;
};

}  // namespace vesk::terminal
