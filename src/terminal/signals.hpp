// The process-wide signal handling of the full-screen interface.
//
// While the terminal is in full-screen mode (arm_restore .. disarm_restore)
// a crash (SEGV, BUS, ILL, FPE, ABRT) or std::terminate first gives the
// terminal back: the teardown sequences and the saved settings, then the
// signal's own action. Interrupt, termination, hang-up and quit are handed
// to the signal pipe when one is open, so the event loop can end as quit
// does; a second one, or one with no pipe open, restores the terminal and
// ends the process with that signal. The pipe also carries window-size
// changes, stop requests and continuation. Only one full-screen session and
// one pipe exist at a time.
#pragma once

#include <termios.h>

namespace vesk::terminal::signals {

// `saved` are the settings to put back on `input_fd`; the teardown
// sequences go to `output_fd` (none when it is -1: a line-mode prompt that
// only turned echo off has no screen modes to undo).
void arm_restore(int input_fd, int output_fd, const struct termios& saved);
void disarm_restore();

// Restores now, as a crash would (async-signal-safe): teardown sequences,
// then the saved settings. Nothing when not armed.
void restore_now();

// Opens the pipe and installs the handlers that write to it; returns its
// reading end (each byte read is a signal number), or -1 when no pipe could
// be made. close_pipe() puts the previous handlers back.
int open_pipe();
void close_pipe();

}  // namespace vesk::terminal::signals
