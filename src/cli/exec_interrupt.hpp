// Ctrl-C while `vesk exec` runs a turn: the first interrupt writes
// "\ncancelling…\n" on standard error and cancels the turn; a second one ends
// the process at once, the way an unhandled interrupt would, even when the
// first cancel has not brought the turn to an end.
#pragma once

#include <functional>

namespace vesk::cli::exec_interrupt {

// Installs the handler and starts the watcher thread, which lives until the
// process ends. Once per process; false (and interrupts keep their default
// effect) when it cannot be installed or was installed already.
bool watch(std::function<void()> cancel);

}  // namespace vesk::cli::exec_interrupt
