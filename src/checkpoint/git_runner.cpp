#include "checkpoint/git_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/process.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace vesk::checkpoint::detail {

namespace {

using support::ProcessError;

// ls-files of a large tree and for-each-ref of many snapshots print megabytes;
// anything past this is a tree no snapshot should hold.
constexpr std::size_t kMaxOutputBytes = std::size_t{256} << 20;

// Fixed, so every snapshot commit of every session has the same author.
constexpr std::string_view kEmail = "vesk@localhost";

// Every inherited GIT_* variable goes: GIT_DIR, GIT_WORK_TREE, a foreign
// GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, GIT_CONFIG_PARAMETERS and their kin
// would point git at another repository or change what it writes.
std::vector<std::string> inherited_git_variables() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("GIT_")) continue;
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

support::ProcessSpec base_spec() {
  support::ProcessSpec spec;
  spec.env_remove = inherited_git_variables();
  spec.stdin_mode = support::Stdio::null;
  spec.stdout_mode = support::Stdio::pipe;
  spec.stderr_mode = support::Stdio::pipe;
  return spec;
}

CheckpointError from_process_error(const ProcessError& error, const std::string& command,
                                   std::chrono::milliseconds time_limit) {
  switch (error.kind) {
    case ProcessError::Kind::not_found:
      return {CheckpointError::NoGit{}};
    case ProcessError::Kind::timed_out:
      return {CheckpointError::Command{
          command, fmt::format("did not finish within {} s", time_limit.count() / 1000)}};
    case ProcessError::Kind::cancelled:
      return {CheckpointError::Command{command, "cancelled"}};
    default:
      return {CheckpointError::Io{"git", error.message}};
  }
}

support::RunLimits limits_for(std::chrono::milliseconds time_limit, const support::CancelToken& cancel) {
  support::RunLimits limits;
  limits.cancel = cancel;
  limits.max_output_bytes = kMaxOutputBytes;
  limits.deadline = std::chrono::steady_clock::now() + time_limit;
  // git removes its lock files on SIGTERM; a SIGKILL would leave index.lock
  // behind and every later staging would fail.
  limits.kill_grace = std::chrono::seconds(2);
  return limits;
}

}  // namespace

std::string error_text(std::string_view bytes) {
  const std::string text = support::utf8::decode_lossy(bytes);
  return std::string(support::utf8::trim_white_space(text));
}

std::expected<std::string, CheckpointError> run_git(const GitTarget& target,
                                                    std::span<const std::string> args,
                                                    std::optional<std::string_view> input,
                                                    bool want_output) {
  const std::string command = args.empty() ? std::string("git") : args.front();
  // Spawning reports a missing working directory like a missing program; it
  // must not read as "git is not installed".
  struct stat st {};
  if (::stat(target.work_tree.c_str(), &st) != 0) {
    return std::unexpected(CheckpointError::io(target.work_tree, {errno, std::generic_category()}));
  }

  support::ProcessSpec spec = base_spec();
  spec.argv = {"git",
               "-c", "user.name=vesk",
               "-c", fmt::format("user.email={}", kEmail),
               // A snapshot holds the bytes on disk and comes back as them:
               // no line-ending rewriting, no signing prompt, one self-contained
               // index file that another session can start from, and names
               // printed as they are.
               "-c", "core.autocrlf=false",
               "-c", "core.fsmonitor=false",
               "-c", "core.quotePath=false",
               "-c", "core.splitIndex=false",
               "-c", "commit.gpgSign=false",
               "--git-dir", target.git_dir,
               "--work-tree", target.work_tree};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = {{"GIT_INDEX_FILE", target.index}};
  spec.cwd = target.work_tree;
  if (input) {
    spec.stdin_mode = support::Stdio::pipe;
    if (!want_output) spec.stdout_mode = support::Stdio::null;
  }

  auto ran = support::run(std::move(spec), input.value_or(std::string_view{}),
                          limits_for(target.time_limit, target.cancel));
  if (!ran) {
    if (ran.error().kind == ProcessError::Kind::timed_out ||
        ran.error().kind == ProcessError::Kind::cancelled) {
      // Our own index only, which this session alone writes: a git killed
      // after the grace cannot have cleaned up its lock.
      ::unlink((target.index + ".lock").c_str());
    }
    return std::unexpected(from_process_error(ran.error(), command, target.time_limit));
  }
  if (!ran->status.success()) {
    return std::unexpected(CheckpointError{CheckpointError::Command{command, error_text(ran->err.bytes)}});
  }
  if (ran->out.dropped != 0) {
    return std::unexpected(CheckpointError{CheckpointError::Command{
        command, fmt::format("printed more than {} MiB", kMaxOutputBytes >> 20)}});
  }
  return std::move(ran->out.bytes);
}

std::expected<void, CheckpointError> init_bare(const std::string& git_dir,
                                               std::chrono::milliseconds time_limit,
                                               const support::CancelToken& cancel) {
  support::ProcessSpec spec = base_spec();
  spec.argv = {"git", "-c", "core.fsmonitor=false", "init", "--quiet", "--bare", git_dir};
  auto ran = support::run(std::move(spec), {}, limits_for(time_limit, cancel));
  if (!ran) return std::unexpected(from_process_error(ran.error(), "init", time_limit));
  if (!ran->status.success()) {
    return std::unexpected(CheckpointError{CheckpointError::Command{"init", error_text(ran->err.bytes)}});
  }
  return {};
}

}  // namespace vesk::checkpoint::detail
