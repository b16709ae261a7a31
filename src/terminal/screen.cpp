/*
 * Implements Screen's frame writing and pacing. present() writes the diff of next_ against shown_
 * and any cursor change, plus a status query when pacing is on. It then swaps the buffers and
 * blanks next_. acknowledge() and the two deadline queries read the counters present() keeps.
 */
#include "terminal/screen.hpp"

#include <utility>

#include "terminal/diff_writer.hpp"
#include "terminal/modes.hpp"

namespace vesk::terminal {

Screen::Screen(std::shared_ptr<Backend> backend, Size size)
    : backend_(std::move(backend)), shown_(size), next_(size) {}

std::expected<void, TerminalError> Screen::present(std::optional<Position> cursor, Instant now) {
  // A terminal that has never answered (answers_ false) is written to even while queries are owed.
  if (pacing_ && unanswered_ > 0) {
    if (now - progress_ >= kPacingPatience) {
      // Out of patience: the answers owed are lost. Still counted, each
      // later answer would pay for one of them, and every frame from here on
      // would wait out the patience.
      unanswered_ = 0;
    } else if (answers_) {
      // shown_ is left as it was, so the next written frame is a diff from the last one the
      // terminal got. next_ is blanked, so the caller must draw again.
      held_ = true;
      next_.clear();
      return {};
    }
  }
  std::string out;
  if (repaint_) {
    out += "\x1b[0m\x1b[H\x1b[2J";
    shown_.clear();
  }
  write_diff(shown_, next_, out);
  if (cursor) {
    write_cursor_move(*cursor, out);
    if (!cursor_visible_) out += "\x1b[?25h";
  } else if (cursor_visible_) {
    out += "\x1b[?25l";
  }
  if (pacing_) out += modes::kStatusQuery;
  // State is left untouched here, so the failed frame is neither counted as shown nor as a query
  // owed.
  if (auto written = backend_->write(out); !written) {
    repaint_ = true;
    return written;
  }
  if (pacing_) {
    ++unanswered_;
    if (!first_query_) first_query_ = now;
  }
  held_ = false;
  progress_ = now;
  repaint_ = false;
  cursor_visible_ = cursor.has_value();
  std::swap(shown_, next_);
  next_.clear();
  return {};
}

bool Screen::acknowledge(Instant now) {
  answers_ = true;
  // An answer that comes after the owed ones were counted as lost leaves the count at zero.
  if (unanswered_ > 0) --unanswered_;
  progress_ = now;
  return held_ && unanswered_ == 0;
}

std::optional<Screen::Instant> Screen::answers_due_until() const {
  if (unanswered() == 0) return std::nullopt;
  // While unanswered_ is above zero, a paced write has happened, so first_query_ is set.
  return (answers_ ? progress_ : *first_query_) + kPacingPatience;
}

std::optional<Screen::Instant> Screen::held_until() const {
  if (!held_) return std::nullopt;
  return progress_ + kPacingPatience;
}

std::expected<void, TerminalError> Screen::autoresize() {
  auto size = backend_->size();
  if (!size) return std::unexpected(size.error());
  if (*size != next_.size()) resize(*size);
  return {};
}

void Screen::resize(Size size) {
  shown_.resize(size);
  next_.resize(size);
  repaint_ = true;
}

}  // namespace vesk::terminal
