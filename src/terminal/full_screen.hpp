// Entering and leaving the full-screen interface: raw mode, the alternate
// screen, bracketed paste, mouse reporting and alternate scroll, switched on
// by enter() and off by leave(), and given back on every other way out (a
// crash, std::terminate, a second termination signal; see signals.hpp).
//
//   auto screen = terminal::enter();          // the drawing terminal
//   if (!screen) return error(screen.error());
//   ... event loop drawing into *screen ...
//   auto left = terminal::leave(*screen);
//
// Only one full-screen session exists at a time.
#pragma once

#include <unistd.h>

#include <expected>

#include "terminal/screen.hpp"
#include "terminal/terminal_error.hpp"

namespace vesk::terminal {

// The descriptors of the terminal: settings are read and changed on
// `input`, sequences and frames are written to `output`.
struct Tty {
  int input = STDIN_FILENO;
  int output = STDOUT_FILENO;
};

// Raw mode on `fd`: no echo, no line editing, no signals from keys, bytes as
// they come. The settings from before the first call are what
// raw_mode_off() puts back.
std::expected<void, TerminalError> raw_mode_on(int fd);
std::expected<void, TerminalError> raw_mode_off(int fd);

// Switches the modes on in order and returns the screen, sized to the
// terminal. When a step fails, the steps already made are undone before the
// error is returned.
std::expected<Screen, TerminalError> enter(Tty tty = {});

// Reads and drops the terminal's input on `tty.input` until it has answered
// the screen's status queries, or until they count as lost (see
// Screen::answers_due_until): answers that came after the interface let go
// of the terminal would reach the shell as if typed. Only for when nothing
// else reads the terminal any more, before it is given away.
void await_status_answers(Screen& screen, Tty tty);

// Switches everything off in order and shows the cursor. Every step is
// tried even after one failed; the first failure is returned.
std::expected<void, TerminalError> leave(Screen& screen, Tty tty = {});

// Asks the terminal for its background colour, once per process; the
// answer (or the device attributes saying none is coming) arrives among the
// input events. Later calls write nothing.
std::expected<void, TerminalError> ask_background_colour(int output_fd);

// Mouse reporting on or off (off in both orders, as terminals differ).
std::expected<void, TerminalError> set_mouse_capture(int output_fd, bool on);

// Takes the terminal again after it was given away (a stop, an editor):
// raw mode and the modes back on, mouse reporting as `mouse`, the size read
// again and every cell painted at the next present.
std::expected<void, TerminalError> reenter(Screen& screen, Tty tty, bool mouse);

// Gives the terminal back, stops the process as a stop request would, and
// takes the terminal again (reenter) once the process is continued.
std::expected<void, TerminalError> suspend(Screen& screen, Tty tty, bool mouse);

}  // namespace vesk::terminal
