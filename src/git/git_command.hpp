// The one way vesk starts git. A repository is often someone else's, and its
// configuration can name programs for git to run, so every command starts
// with the same guards: no pager, no fsmonitor daemon, no external diff driver
// or text converter, no optional locks that would get in the way of the
// person's own git, standard input closed, and a time limit. The checkpoint
// store and plugin installs build theirs with `git_command` and add what is
// theirs (an identity, a scrubbed environment, more `-c` settings); the
// workspace's status and the banner's diff count, which run in the user's
// repository, build theirs with `git_command_in_repository`.
//
//   auto git = git::git_command_in_repository({.args = {"status", "--porcelain"}, .cwd = dir, .time_limit = 5s});
//   if (!git) return git.error();
//   auto ran = support::run(std::move(git->spec), {}, git->limits);
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/cancel_token.hpp"
#include "support/process.hpp"

namespace vesk::git {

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
  support::CancelToken cancel = {};
};

struct GitCommand {
  support::ProcessSpec spec;  // stdin /dev/null, stdout and stderr piped
  support::RunLimits limits;  // the deadline from the time limit, the call's cancel; the rest as RunLimits has it
};

// Built at the call: the deadline counts from now.
GitCommand git_command(GitCall call);

// For git in a repository vesk did not make: the user's work tree, perhaps
// received whole. Its own configuration (`config`, `config.worktree` and what
// they include, wherever `commondir` puts them) is not the user's word, and
// no program it names runs. Beyond `git_command`:
//  - each filter it names is emptied and not required; where the user's global
//    or system configuration defines the same name, that definition holds;
//  - no hooks, no transport (a partial clone fetches missing objects on its
//    own, through whatever remote, ssh command or credential helper the
//    configuration names), and nested repositories are not asked whether
//    their work trees changed (that runs git there, under their configuration);
//  - inherited GIT_CONFIG_PARAMETERS and GIT_CONFIG_COUNT settings, which could
//    undo these, and GIT_CONFIG, which would hide the repository's file from
//    the listing below, are dropped.
// The filter names come from a `git config --list` run the same way first,
// only for subcommands that can reach a filter, and only when the
// repository's own files do not plainly name none
// (git/git_repository_settings.hpp); the deadline covers both. Fails
// when that listing cannot run or fails.
std::expected<GitCommand, support::ProcessError> git_command_in_repository(GitCall call);

}  // namespace vesk::git
