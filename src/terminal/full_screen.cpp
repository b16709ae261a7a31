/*
 * Switches a terminal into and out of full-screen use. raw_mode_on and raw_mode_off keep the
 * settings from before raw mode in g_saved, and those same settings are handed to the signal
 * restore; enter turns on raw mode, arms the restore, then writes the kSteps modes first to last
 * and undoes them last to first if a step fails. leave, suspend and reenter build on these to give
 * the terminal away and take it back, and await_status_answers reads the terminal itself to take
 * in status answers the screen is still owed.
 */
#include "terminal/full_screen.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <termios.h>

#include "terminal/modes.hpp"
#include "terminal/signals.hpp"

namespace vesk::terminal {
namespace {

// The settings from before raw mode, kept for raw_mode_off and the restore
// on crashes.
std::optional<struct termios> g_saved;

// One mode switch of the set-up: what turns it on and what undoes it.
struct ModeStep {
  std::string_view on;
  std::string_view off;
};
// enter writes these first to last and undo walks them last to first, so the alternate screen is
// the first mode on and the last one off.
constexpr ModeStep kSteps[] = {
    {modes::kAlternateScreenOn, modes::kAlternateScreenOff},
    {modes::kBracketedPasteOn, modes::kBracketedPasteOff},
    {modes::kMouseOn, modes::kMouseOff},
    {modes::kAlternateScrollOn, modes::kAlternateScrollOff},
};

// steps_made counts the steps written; i-- > 0 runs from steps_made - 1 down to 0, so 0 writes
// nothing and 2 writes the bracketed-paste off, then the alternate-screen off. Write errors are
// ignored: the error returned is the one that started the undo.
void undo(int output_fd, std::size_t steps_made) {
  for (std::size_t i = steps_made; i-- > 0;) (void)write_all(output_fd, kSteps[i].off);
}

}  // namespace

std::expected<void, TerminalError> raw_mode_on(int fd) {
  struct termios current {};
  if (::tcgetattr(fd, &current) != 0) {
    return std::unexpected(TerminalError::from_errno("could not read the terminal settings", errno));
  }
  // Settings are saved only when none are kept, so a second call before raw_mode_off (as reenter
  // after a failed leave could make) never saves raw settings as the ones to put back; raw is
  // built from the saved settings, not the current ones.
  if (!g_saved) g_saved = current;
  struct termios raw = *g_saved;
  ::cfmakeraw(&raw);
  // VMIN 1 with VTIME 0: a read blocks until at least one byte has come, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    return std::unexpected(TerminalError::from_errno("could not switch the terminal to raw mode", errno));
  }
  return {};
}

std::expected<void, TerminalError> raw_mode_off(int fd) {
  // With nothing saved there is nothing to put back, which counts as success.
  if (!g_saved) return {};
  if (::tcsetattr(fd, TCSANOW, &*g_saved) != 0) {
    return std::unexpected(TerminalError::from_errno("could not restore the terminal settings", errno));
  }
  // Cleared only after a successful restore, so a failed restore keeps the settings for another
  // try.
  g_saved.reset();
  return {};
}

std::expected<Screen, TerminalError> enter(Tty tty) {
  if (auto raw = raw_mode_on(tty.input); !raw) return std::unexpected(raw.error());
  // From here a crash gives the terminal back.
  signals::arm_restore(tty.input, tty.output, *g_saved);
  // Undoes the given steps, disarms the restore and puts the settings back, so a failed enter
  // leaves the terminal as it found it.
  const auto fail = [&](std::size_t steps_made, TerminalError error) {
    undo(tty.output, steps_made);
    signals::disarm_restore();
    (void)raw_mode_off(tty.input);
    return std::unexpected(std::move(error));
  };
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    if (auto written = write_all(tty.output, kSteps[i].on); !written) return fail(i, written.error());
  }
  auto backend = std::make_shared<FdBackend>(tty.output);
  auto size = backend->size();
  // The size is read only after all steps are written, so its failure undoes all four, as the
  // pipe-output test sees.
  if (!size) return fail(std::size(kSteps), size.error());
  return Screen(std::move(backend), *size);
}

void await_status_answers(Screen& screen, Tty tty) {
  std::string seen;
  // Ends when every query is answered, when there is no deadline or it has passed, or when a read
  // gives end of input or an error; a poll timeout or interruption goes back to check the
  // deadline.
  while (screen.unanswered() > 0) {
    const auto until = screen.answers_due_until();
    if (!until) break;
    // Rounding up means 0.3 ms left still waits 1 ms instead of giving up at 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = tty.input, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(tty.input, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    // "ready" or "malfunction": either answers a query.
    for (std::size_t at = seen.find("\x1b["); at != std::string::npos; at = seen.find("\x1b[", at + 1)) {
      if (seen.compare(at, 4, "\x1b[0n") == 0 || seen.compare(at, 4, "\x1b[3n") == 0) screen.acknowledge();
    }
    // What is left may be the start of an answer cut by the read.
    const auto last = seen.rfind('\x1b');
    // Keeps from the last Esc only when fewer than 4 bytes follow it: "\x1b[0" (3 bytes) is kept
    // for the next read to finish, while a complete 4-byte answer was already counted above and is
    // dropped.
    seen = last == std::string::npos || seen.size() - last >= 4 ? std::string() : seen.substr(last);
  }
}

std::expected<void, TerminalError> leave(Screen& screen, Tty tty) {
  std::optional<TerminalError> first;
  // Keeps only the first failure, yet every later step still runs.
  const auto note = [&](std::expected<void, TerminalError> r) {
    if (!r && !first) first = r.error();
  };
  // The settings come back first, so they are restored even when every write below fails.
  note(raw_mode_off(tty.input));
  note(write_all(tty.output, modes::kAlternateScrollOff));
  note(write_all(tty.output, modes::kMouseOff));
  note(write_all(tty.output, modes::kMouseOffReversed));
  note(write_all(tty.output, modes::kBracketedPasteOff));
  note(write_all(tty.output, modes::kAlternateScreenOff));
  note(write_all(tty.output, modes::kCursorShow));
  screen.note_cursor_shown();
  // The screen no longer matches what the terminal shows, so the next present paints every cell.
  screen.invalidate();
  signals::disarm_restore();
  if (first) return std::unexpected(*first);
  return {};
}

std::expected<void, TerminalError> ask_background_colour(int output_fd) {
  static std::atomic<bool> asked{false};
  // exchange sets the flag and returns the old value, so only the first call ever writes, even
  // when calls race.
  if (asked.exchange(true)) return {};
  // The device-attributes query follows the colour query: terminals answer in order, so its answer
  // means no colour answer is coming.
  return write_all(output_fd, std::string(modes::kBackgroundColorQuery) + std::string(modes::kDeviceAttributesQuery));
}

std::expected<void, TerminalError> set_mouse_capture(int output_fd, bool on) {
  if (on) return write_all(output_fd, modes::kMouseOn);
  // Off in the reversed order first, then the normal one; the first failed write stops the rest.
  if (auto r = write_all(output_fd, modes::kMouseOffReversed); !r) return r;
  return write_all(output_fd, modes::kMouseOff);
}

std::expected<void, TerminalError> reenter(Screen& screen, Tty tty, bool mouse) {
  if (auto raw = raw_mode_on(tty.input); !raw) return raw;
  signals::arm_restore(tty.input, tty.output, *g_saved);
  if (auto r = write_all(tty.output, std::string(modes::kAlternateScreenOn) + std::string(modes::kBracketedPasteOn));
      !r) {
    return r;
  }
  if (auto r = set_mouse_capture(tty.output, mouse); !r) return r;
  if (auto r = write_all(tty.output, modes::kAlternateScrollOn); !r) return r;
  screen.invalidate();
  // The size is read again after the cells are marked stale, so the next present paints the whole
  // screen at the current size.
  return screen.autoresize();
}

std::expected<void, TerminalError> suspend(Screen& screen, Tty tty, bool mouse) {
  if (auto left = leave(screen, tty); !left) return left;
  // The default action of a stop request, whatever handler is in place.
  struct sigaction stop {}, previous {};
  // The default action is put in place only for the raise: the stop happens inside raise, which
  // returns once the process is continued (or at once when the stop is discarded), and the
  // previous handler is put back before the terminal is taken again.
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTSTP, &stop, &previous);
  ::raise(SIGTSTP);
  ::sigaction(SIGTSTP, &previous, nullptr);
  return reenter(screen, tty, mouse);
}

}  // namespace vesk::terminal
