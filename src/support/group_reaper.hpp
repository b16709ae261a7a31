// Ends the process groups of children that must not outlive vesk, however
// vesk ends, a SIGKILL included. A small shell, started on first use, reads a
// pipe whose write end only vesk holds: it learns each group to watch, and
// each to forget, through the pipe, and when the pipe reaches its end (vesk is
// gone) it kills every group still watched. One that ends before vesk does
// (someone killed it) is replaced at once by a reaper given every group still
// watched. ChildProcess uses it for a spec with `end_with_parent`; nothing
// else needs to call it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace vesk::support::group_reaper {

// Starts the reaper (again, if it was ended) unless it runs. Called before a
// child it will watch is started, so that the watch that follows the start is
// a single write: the child waits for it before it runs its program, and
// waits no longer than that, not for the time a shell takes to start.
std::expected<void, std::string> prepare();

// Starts the reaper on a thread of its own, for a session that will run
// children it watches: the first of them then finds it running rather than
// starting it on the way to its own start. A failure here is left for that
// child's start to meet and report.
void start_ahead();

// Watches `group` from now on, starting the reaper (again, if it was ended)
// when needed. Fails when it cannot be started.
std::expected<void, std::string> watch(pid_t group);

// Stops watching `group`. Call it while the leader is still unreaped: until
// then its id cannot pass to another process, so the reaper can never be
// left holding a stranger's group.
void forget(pid_t group);

}  // namespace vesk::support::group_reaper
