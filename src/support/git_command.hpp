// The one way vesk starts git. A repository is often someone else's, and its
// configuration can name programs for git to run, so every command starts
// with the same guards: no fsmonitor daemon, no external diff driver or text
// converter, no optional locks that would get in the way of the person's own
// git, standard input closed, and a time limit. The workspace's status, the
// banner's diff count, the checkpoint store and plugin installs build theirs
// here and add what is theirs (an identity, a scrubbed environment, more
// `-c` settings).
//
//   auto git = support::git_command({.args = {"status", "--porcelain"}, .cwd = dir, .time_limit = 5s});
//   git.limits.cancel = cancel;
//   auto ran = support::run(std::move(git.spec), {}, git.limits);
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vesk::support {

struct GitCall {
  // The subcommand, then its arguments.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd = std::nullopt;
  std::chrono::milliseconds time_limit{0};
  // Options of git itself, after the guards and before the subcommand:
  // {"-c", "user.name=vesk"}, {"--git-dir", dir}.
  std::vector<std::string> options = {};
  // Drop every inherited GIT_* variable: GIT_DIR, GIT_INDEX_FILE,
  // GIT_CONFIG_PARAMETERS and their kin would point git elsewhere or change
  // what it writes.
  bool clear_git_environment = false;
};

struct GitCommand {
  ProcessSpec spec;  // stdin /dev/null, stdout and stderr piped
  RunLimits limits;  // the deadline from the time limit; the rest as RunLimits has it
};

// Built at the call: the deadline counts from now.
GitCommand git_command(GitCall call);

}  // namespace vesk::support
