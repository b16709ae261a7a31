#include "checkpoint/git_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "checkpoint/log.hpp"
#include "git/git_command.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace vesk::checkpoint::detail {

namespace {

using support::ProcessError;

// ls-files of a large tree and for-each-ref of many snapshots print megabytes;
// anything past this is a tree no snapshot should hold.
constexpr std::size_t kMaxOutputBytes = std::size_t{256} << 20;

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

// How git ended, for a failure it gave no words for or was cut short in: a
// reason that stops at "failed: " tells the person nothing.
std::string how_git_ended(const support::ExitStatus& status) {
  if (!status.signal) return fmt::format("exit status {}, and nothing on its error output", status.code.value_or(-1));
  const char* abbreviation = ::sigabbrev_np(*status.signal);
  const std::string name =
      abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", *status.signal);
  // git maps the files it reads; one cut short or rewritten meanwhile faults
  // the read.
  if (*status.signal == SIGBUS) {
    return fmt::format("ended by {}, most likely as a file was rewritten while git read it", name);
  }
  return fmt::format("ended by {}", name);
}

CheckpointError failed(const std::string& command, const support::RunOutput& ran) {
  std::string said = error_text(ran.err.bytes);
  if (said.empty()) {
    said = how_git_ended(ran.status);
  } else if (ran.status.signal) {
    said = fmt::format("{} ({})", said, how_git_ended(ran.status));
  }
  return {CheckpointError::Command{command, std::move(said), ran.status.signal.value_or(0)}};
}

// The index lock as it was before a git started. A git stopped by vesk, or
// ended by a signal it does not catch, may leave its lock, and every later
// git of the index would then fail on it; only the one that git made is
// removed: a lock that was there before it, or older than its start, is not
// its.
class IndexLockBefore {
 public:
  explicit IndexLockBefore(std::string lock) : lock_(std::move(lock)) {
    // The coarse clock is the one file times are stamped with.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &started_);
    struct stat st {};
    if (::lstat(lock_.c_str(), &st) == 0) before_ = Id{st.st_dev, st.st_ino};
  }

  void remove_what_git_left() const {
    struct stat st {};
    if (::lstat(lock_.c_str(), &st) != 0) return;
    if (before_ == Id{st.st_dev, st.st_ino} || made_before_start(st.st_ctim)) return;
    if (::unlink(lock_.c_str()) == 0) {
      log_debug("removed the index lock of a git that was stopped", lock_);
    } else if (errno != ENOENT) {
      log_warning("could not remove the index lock of a git that was stopped", std::strerror(errno));
    }
  }

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
    bool operator==(const Id&) const = default;
  };
  bool made_before_start(const timespec& made) const {
    return made.tv_sec < started_.tv_sec || (made.tv_sec == started_.tv_sec && made.tv_nsec < started_.tv_nsec);
  }

  std::string lock_;
  timespec started_{};
  std::optional<Id> before_;
};

// A snapshot's git, with the guards every git of vesk's has, and every
// inherited GIT_* variable dropped: GIT_DIR, a foreign GIT_INDEX_FILE,
// GIT_OBJECT_DIRECTORY and their kin would point it at another repository.
git::GitCommand snapshot_git(std::vector<std::string> args, std::vector<std::string> options,
                             std::chrono::milliseconds time_limit, const support::CancelToken& cancel) {
  auto git = git::git_command({.args = std::move(args),
                               .time_limit = time_limit,
                               .options = std::move(options),
                               .clear_git_environment = true});
  git.limits.cancel = cancel;
  git.limits.max_output_bytes = kMaxOutputBytes;
  // git removes its lock files on SIGTERM; a SIGKILL would leave index.lock
  // behind and every later staging would fail.
  git.limits.kill_grace = std::chrono::seconds(2);
  // No git of the store's outlives vesk, killed or not (but the one moving
  // the work tree, below).
  git.spec.end_with_parent = true;
  return git;
}

}  // namespace

StopAlso::StopAlso(const GitTarget& target, const support::CancelToken& also)
    : target_(target),
      own_(target.cancel),
      on_own_(own_.on_cancel([this] { either_.cancel(); })),
      on_also_(also.on_cancel([this] { either_.cancel(); })) {
  target_.cancel = either_.token();
}

StopAlso::~StopAlso() { target_.cancel = own_; }

std::string error_text(std::string_view bytes) {
  const std::string text = support::utf8::decode_lossy(bytes);
  return std::string(support::utf8::trim_white_space(text));
}

std::expected<std::string, CheckpointError> run_git(const GitTarget& target,
                                                    std::span<const std::string> args,
                                                    std::optional<std::string_view> input,
                                                    bool want_output,
                                                    const support::UniqueFd* held) {
  const std::string command = args.empty() ? std::string("git") : args.front();
  // Spawning reports a missing working directory like a missing program; it
  // must not read as "git is not installed".
  struct stat st {};
  if (::stat(target.work_tree.c_str(), &st) != 0) {
    return std::unexpected(CheckpointError::io(target.work_tree, {errno, std::generic_category()}));
  }

  auto git = snapshot_git({args.begin(), args.end()},
                          {"-c", fmt::format("user.name={}", kAuthorName), "-c", fmt::format("user.email={}", kAuthorEmail),
                           // A snapshot holds the bytes on disk and comes back
                           // as them: no line-ending rewriting, no signing
                           // prompt, one self-contained index file that another
                           // session can start from, and names printed as they are.
                           "-c", "core.autocrlf=false", "-c", "core.quotePath=false", "-c", "core.splitIndex=false",
                           "-c", "commit.gpgSign=false",
                           // A restore leaves nested repositories as they are:
                           // moving one would run git inside it, under its own
                           // configuration, which names what it likes.
                           "-c", "submodule.recurse=false", "--git-dir", target.git_dir, "--work-tree", target.work_tree},
                          target.time_limit, target.cancel);
  git.spec.env_set.emplace_back("GIT_INDEX_FILE", target.index);
  // Untranslated, so a refusal of git's reads the same in every locale.
  git.spec.env_set.emplace_back("LC_ALL", "C");
  git.spec.cwd = target.work_tree;
  if (input) {
    git.spec.stdin_mode = support::Stdio::pipe;
    if (!want_output) git.spec.stdout_mode = support::Stdio::null;
  }

  if (held) {
    // A git that moves the work tree must finish what it began: cut short it
    // would leave files torn. It holds the restore's note meanwhile, and the
    // next opening waits for it; staging, which refuses a tree where git would
    // wait on a FIFO, went first.
    git.spec.end_with_parent = false;
    // A copy, since the spawn closes what it passes; it shares the lock.
    support::UniqueFd copy(::fcntl(held->get(), F_DUPFD_CLOEXEC, 3));
    if (copy.get() < 0) return std::unexpected(CheckpointError::io("git", {errno, std::generic_category()}));
    git.spec.pass_fds.push_back(std::make_shared<const support::UniqueFd>(std::move(copy)));
  }

  const IndexLockBefore lock(target.index + ".lock");
  auto ran = support::run(std::move(git.spec), input.value_or(std::string_view{}), git.limits);
  if (!ran) {
    // git removes its lock on SIGTERM, but not one killed after the grace.
    if (ran.error().kind == ProcessError::Kind::timed_out || ran.error().kind == ProcessError::Kind::cancelled) {
      lock.remove_what_git_left();
    }
    return std::unexpected(from_process_error(ran.error(), command, target.time_limit));
  }
  if (ran->status.signal) lock.remove_what_git_left();
  if (!ran->status.success()) return std::unexpected(failed(command, *ran));
  if (ran->out.dropped != 0) {
    return std::unexpected(CheckpointError{CheckpointError::Command{
        command, fmt::format("printed more than {} MiB", kMaxOutputBytes >> 20)}});
  }
  return std::move(ran->out.bytes);
}

std::expected<void, CheckpointError> init_bare(const std::string& git_dir,
                                               std::chrono::milliseconds time_limit,
                                               const support::CancelToken& cancel) {
  auto git = snapshot_git({"init", "--quiet", "--bare", git_dir}, {}, time_limit, cancel);
  auto ran = support::run(std::move(git.spec), {}, git.limits);
  if (!ran) return std::unexpected(from_process_error(ran.error(), "init", time_limit));
  if (!ran->status.success()) return std::unexpected(failed("init", *ran));
  return {};
}

}  // namespace vesk::checkpoint::detail
