// Screen: the drawing terminal. It keeps the frame the terminal shows and the
// one being drawn; present() sends only the cells that differ, then places
// or hides the cursor. The event loop draws into frame() after every event
// and presents it; resize() and invalidate() make the next present paint
// every cell (after a size change, or after the terminal was given away).
//
// A terminal slower than the frames (a remote link, a busy emulator) would
// fall ever further behind if every frame were written: a key typed now
// would show only after all the frames queued before it. With pacing on,
// each written frame ends with a status query, and while the terminal has
// not answered every query sent, present() holds the new frame back instead
// of writing it; the frame after the answer is written whole, as a diff
// from the last one the terminal got, so it shows only the newest state.
// A terminal that has never answered is not waited for, and one that stops
// answering is waited for at most kPacingPatience: past it, the answers
// still owed count as lost, so one answer that never comes delays one frame,
// not every frame after it.
//
//   Screen screen(backend, size);
//   screen.frame().set_text({0, 0}, "hello", {});
//   if (auto r = screen.present(Position{5, 0}); !r) return r;
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "terminal/backend.hpp"
#include "terminal/cell_buffer.hpp"
#include "terminal/terminal_error.hpp"

namespace vesk::terminal {

inline constexpr std::chrono::milliseconds kPacingPatience{3000};

class Screen {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  Screen(std::shared_ptr<Backend> backend, Size size);

  Size size() const { return next_.size(); }
  // The frame being drawn; blank after each present.
  Buffer& frame() { return next_; }

  // Sends the changes since the last present and shows the cursor at
  // `cursor`, or hides it when there is none. After a failed write the whole
  // screen is painted again next time.
  std::expected<void, TerminalError> present(std::optional<Position> cursor,
                                             Instant now = std::chrono::steady_clock::now());

  // Pacing (see above): on for a real terminal that the caller reads answers from.
  void pace_writes(bool on) { pacing_ = on; }
  // The terminal answered a status query. True when a frame was held back
  // and should be drawn now.
  bool acknowledge(Instant now = std::chrono::steady_clock::now());
  // When a held-back frame is to be written even without an answer; none
  // when no frame is held back.
  std::optional<Instant> held_until() const;
  // Status queries written whose answers may still come: not answered yet,
  // and not yet counted as lost.
  std::size_t unanswered() const { return pacing_ ? unanswered_ : 0; }
  // Until when the answers still owed may come before they count as lost:
  // kPacingPatience after the last write or answer, or, while the terminal
  // has never answered, after its first query (a terminal that lets that
  // pass answers none). None when nothing is owed.
  std::optional<Instant> answers_due_until() const;

  // Adopts the backend's current size when it changed; the next present then
  // clears the screen and paints everything. The frame is blank afterwards.
  std::expected<void, TerminalError> autoresize();
  void resize(Size size);

  // The terminal's contents are no longer known: repaint everything next
  // time. Answers to earlier queries may have gone to whoever had the
  // terminal meanwhile, so none is waited for.
  void invalidate() {
    repaint_ = true;
    unanswered_ = 0;
  }
  // Something else showed the cursor (leaving the full screen does).
  void note_cursor_shown() { cursor_visible_ = true; }

  Backend& backend() { return *backend_; }

 private:
  std::shared_ptr<Backend> backend_;
  Buffer shown_;
  Buffer next_;
  bool repaint_ = true;
  bool cursor_visible_ = true;
  bool pacing_ = false;
  bool answers_ = false;        // the terminal has answered a status query
  std::size_t unanswered_ = 0;  // queries written and not yet answered or lost
  bool held_ = false;           // a frame was held back since the last write
  Instant progress_{};          // the last write or answer
  std::optional<Instant> first_query_;  // when the first query went out
};

}  // namespace vesk::terminal
