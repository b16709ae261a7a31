// The hidden launcher: what `vesk __vesk-sandbox [--report-fd N [--report-open-fd M]] [--hold-dir|
// --hold-file|--watch|--watch-content|--watch-config <path>…] -- bwrap <arguments>…` runs around bwrap for every
// confined command: it holds the protected paths that are missing, watches
// those mounted on and the writable roots inside others (and, for
// `--watch-content`, shows what changed in one when a replace stops the run;
// `--watch-config` as well, reading it as git configuration),
// sees that no mount is redirected by a link swapped in while bwrap sets up,
// and ends the run when vesk ends (placeholder_guard.hpp). The process entry calls run_launcher
// before anything else. What it tells of a run goes to the run's standard
// error, or apart from the command's output to a RunReport. Its arguments
// may come from a file (`--args-fd N`), and the binds left to its mount
// stage (mount_stage.hpp) from another (`--late-mounts-fd N`).
//
// The processes of one run, and who starts, owns and kills whom. vesk starts
// the launcher in a session of its own, whose process group is the one vesk
// kills to stop the run (TERM, then KILL): that reaches the launcher, bwrap
// and a mount stage under way, and nothing else, which is why the keeper and
// the watcher are there. "kills" is SIGKILL through a pid or a pidfd.
//
// who          started by, where       owns                         kills, when
// -----------  ----------------------  ---------------------------  ---------------------------------------------
// launcher     vesk; in the run's      the placeholders (shared     bwrap and its init: the command must not
//              group; a child          with the keeper and the      start, or no watcher could start; the init:
//              subreaper; TERM, INT,   watcher); its ends of        bwrap ended before the init waited, the stage
//              HUP and QUIT do not     bwrap's block pipe and info  found the sandbox ended, or the watcher died
//              end it; ends as bwrap   descriptor; the entry watch  before it tidied up; the stage: bwrap or its
//              ended, once the         until the watcher starts;    init ended first; each child but bwrap (the
//              watcher is done         reaps bwrap and the stage    keeper too): bwrap ended without telling of
//                                                                   an init
// keeper       the launcher (fork),    the placeholders' locks;     bwrap and its init, or the init it reads on
// (setup_      once the placeholders   from before bwrap starts,    the info descriptor: the launcher ended
// keeper.hpp)  are held; a session of  the block pipe's write end   during set-up; then, once they have ended,
//              its own; ends at the    and the info descriptor's    releases the placeholders
//              launcher's word that    read end; bwrap's and the
//              the set-up is over      init's pidfds once told
// bwrap        the launcher (spawn);   its init                     its init, through the parent-death signal of
//              in the run's group;                                  --die-with-parent (not counted on: lost when
//              --die-with-parent: it                                bwrap is killed before the init set it)
//              ends with the launcher
// bwrap's      bwrap; a pid namespace  the command; waits on the    everything in its namespace, by ending: the
// init         and session of its own  block descriptor until a     command ends only with it
//                                      byte comes or every writer
//                                      (launcher, keeper) is gone
// mount stage  the launcher (fork),    the binds left to it, made   -
// (mount_      once bwrap's mounts     from outside: it joins the
// stage.hpp)   are made; in the run's  init's mount namespace and the
//              group; only with binds  user namespace that owns it
//              left to it
// watcher      the launcher (fork),    the placeholders, the entry  bwrap and its init: a watched entry changed,
// (run_        when the set-up ends    watch, the pidfds of bwrap,  vesk ended, or it can watch no more; the
// watcher.hpp) and the run was not     the init and vesk; releases  init: bwrap ended. Nothing kills it: it ends
//              refused; a session of   the placeholders at the end  once bwrap and the init have, after tidying up
//              its own
// command      the init, once let go;  -                            -
//              in the init's session
//              and namespace
//
// Nobody reaps the keeper and the watcher but the end of the launcher: they
// stay its zombies until then.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

// What the launcher of one confined run tells of it (why the run was
// stopped, what changed meanwhile in the protected files, a lock it could
// not remove), kept apart from the command's own output: there the command
// could write the same words, and a person must be able to trust that these
// are vesk's. A memory file that only the launcher is handed; the command
// never has it.
class RunReport {
 public:
  static std::expected<RunReport, std::string> make();

  // Has the launcher of `spec` write to this report. A spec that runs no
  // launcher (an unconfined command) is left as it is.
  void attach(support::ProcessSpec& spec);

  // What was written so far: all of it, once a run that ended by itself is over.
  std::string text() const;

  // All of it, for a run whose process group was killed (a timeout, a
  // cancelled turn): the run's watcher outlives the group and may still be
  // telling what it saw. Waits until nothing of the launcher is left, or
  // until `deadline`.
  std::string text_once_told(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<const support::UniqueFd> fd_;
  // At its end of file, nothing of the launcher is left to write.
  std::shared_ptr<const support::UniqueFd> writers_gone_;
};

// A report as the person and the model are shown it: every control
// character but the line ends and tabs escaped.
std::string printable_report(std::string_view report);

// `args` follow `__vesk-sandbox`. Never returns on success (the process ends
// as bwrap ended); otherwise the failure's text.
std::string run_helper(std::span<char* const> args);

// The whole entry: `argv[1]` is `__vesk-sandbox`. On failure prints
// "vesk: sandbox launcher: {}" and gives the exit status 126.
int run_launcher(int argc, char** argv);

}  // namespace vesk::sandbox
