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
