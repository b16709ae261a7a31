// Ctrl-C, SIGTERM or SIGHUP while `vesk exec` runs a turn: the first of them
// writes "\ncancelling…\n" on standard error and cancels the turn, so what was
// streamed so far is recorded with the turn's end; a second one ends the
// process at once, the way the unhandled signal would, even when the first
// cancel has not brought the turn to an end. A process asked to terminate or
// hung up on leaves with that signal's usual status once the turn is
// recorded.
#pragma once

#include <functional>

namespace vesk::cli::exec_interrupt {

// Installs the handler and starts the watcher thread, which lives until the
// process ends. Once per process; false (and the signals keep their default
// effect) when it cannot be installed or was installed already.
bool watch(std::function<void()> cancel);

// The status to leave with: 128 plus the signal's number when the first
// signal caught was SIGTERM or SIGHUP (as a shell reports a process that
// signal ended), otherwise `status`. An interrupt keeps `status`: a cancelled
// turn is the command's failure.
int exit_status(int status);

}  // namespace vesk::cli::exec_interrupt
