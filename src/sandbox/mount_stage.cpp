#include "sandbox/mount_stage.hpp"

#include <fcntl.h>
#include <linux/mount.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sandbox/run_watcher.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

namespace {

struct Bind {
  std::string source;
  std::string place;
  bool read_only;
};

std::string stage_failure(std::string_view what, int error) {
  return fmt::format("could not {}: {}", what, std::strerror(error));
}

std::expected<std::vector<Bind>, std::string> parse_binds(std::span<const std::string> words) {
  std::vector<Bind> binds;
  for (std::size_t i = 0; i < words.size(); i += 3) {
    const std::string_view word = words[i];
    if ((word != "--bind" && word != "--ro-bind") || i + 2 >= words.size()) {
      return std::unexpected(fmt::format("unknown mount `{}`", word));
    }
    binds.push_back({words[i + 1], words[i + 2], word == "--ro-bind"});
  }
  return binds;
}

// The sandbox's mount namespace and the user namespace that owns it. Opened
// through the init's pid, then checked against its pidfd: a pid taken over
// by another process after the init ended would name that one's.
struct Namespaces {
  support::UniqueFd mounts;
  support::UniqueFd owner;
};

std::expected<Namespaces, StageOutcome> namespaces_of(pid_t init, int init_fd) {
  support::UniqueFd mounts(::open(fmt::format("/proc/{}/ns/mnt", init).c_str(), O_RDONLY | O_CLOEXEC));
  const int error = errno;
  if (ended(init_fd)) return std::unexpected(StageOutcome{StageOutcome::Kind::sandbox_ended, {}});
  if (!mounts)
    return std::unexpected(StageOutcome{StageOutcome::Kind::failed, stage_failure("find the sandbox", error)});
  support::UniqueFd owner(::ioctl(mounts.get(), NS_GET_USERNS));
  if (!owner) {
    return std::unexpected(StageOutcome{StageOutcome::Kind::failed, stage_failure("find the sandbox's owner", errno)});
  }
  return Namespaces{std::move(mounts), std::move(owner)};
}

bool same_namespace(int fd, const char* own) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(own, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Into the namespace that owns the sandbox's mounts: there, and only there,
// the right to mount covers them. As root, with no user namespace of the
// sandbox's own, that is where we are already.
std::optional<std::string> join(const Namespaces& ns) {
  if (!same_namespace(ns.owner.get(), "/proc/self/ns/user") && ::setns(ns.owner.get(), CLONE_NEWUSER) != 0) {
    return stage_failure("enter the sandbox's user namespace", errno);
  }
  if (::setns(ns.mounts.get(), CLONE_NEWNS) != 0) return stage_failure("enter the sandbox", errno);
  return std::nullopt;
}

// `path` reached without a link on the way, the last entry included.
support::UniqueFd open_linkless(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return support::UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

std::optional<std::string> bind_one(const Bind& b) {
  const support::UniqueFd source = open_linkless(b.source);
  if (!source) return stage_failure(fmt::format("bind {}", b.source), errno);
  // A copy of what is mounted there and below, detached until it is placed.
  const support::UniqueFd tree(static_cast<int>(
      ::syscall(SYS_open_tree, source.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE)));
  if (!tree) return stage_failure(fmt::format("bind {}", b.source), errno);
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (b.read_only ? MOUNT_ATTR_RDONLY : 0);
  if (::syscall(SYS_mount_setattr, tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
    return stage_failure(fmt::format("bind {}", b.source), errno);
  }
  const support::UniqueFd place = open_linkless(b.place);
  if (!place) return stage_failure(fmt::format("bind onto {}", b.place), errno);
  if (::syscall(SYS_move_mount, tree.get(), "", place.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) !=
      0) {
    return stage_failure(fmt::format("bind onto {}", b.place), errno);
  }
  return std::nullopt;
}

// The stage itself, in a child of the launcher: joining a namespace changes
// the process for good, and the launcher must stay where the person's files
// are. What went wrong is written to `said`; the exit status says whether
// anything did.
[[noreturn]] void make_binds(const Namespaces& ns, const std::vector<Bind>& binds, int said) {
  std::optional<std::string> error = join(ns);
  for (std::size_t i = 0; !error && i < binds.size(); ++i) error = bind_one(binds[i]);
  if (error) {
    [[maybe_unused]] const ssize_t ignored = ::write(said, error->data(), error->size());
  }
  ::_exit(error ? 1 : 0);
}

// What the stage said, read until it closed its end; the stage is killed
// the moment bwrap or its init ends first.
StageOutcome outcome_of(pid_t stage, int said, int init_fd, int bwrap_fd) {
  std::string text;
  pollfd fds[3] = {{said, POLLIN, 0}, {init_fd, POLLIN, 0}, {bwrap_fd, POLLIN, 0}};
  bool sandbox_ended = false;
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      sandbox_ended = true;
      break;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0) {
      sandbox_ended = true;
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(said, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Not reaped yet, the pid is still the stage's.
  if (sandbox_ended) ::kill(stage, SIGKILL);
  int status = 0;
  while (::waitpid(stage, &status, 0) < 0 && errno == EINTR) {
  }
  if (sandbox_ended) return {StageOutcome::Kind::sandbox_ended, {}};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {StageOutcome::Kind::made, {}};
  return {StageOutcome::Kind::failed, text.empty() ? "the mount stage ended before its binds were made" : text};
}

}  // namespace

StageOutcome run_mount_stage(pid_t init, int init_fd, int bwrap_fd, std::span<const std::string> words) {
  auto binds = parse_binds(words);
  if (!binds) return {StageOutcome::Kind::failed, std::move(binds.error())};
  auto ns = namespaces_of(init, init_fd);
  if (!ns) return std::move(ns.error());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {StageOutcome::Kind::failed, stage_failure("make a pipe", errno)};
  support::UniqueFd said(ends[0]), told(ends[1]);
  // Forked, not started anew: the binds are at hand, and the launcher runs
  // no thread that a copy could catch holding a lock.
  const pid_t stage = ::fork();
  if (stage < 0) return {StageOutcome::Kind::failed, stage_failure("start the mount stage", errno)};
  if (stage == 0) make_binds(*ns, *binds, told.get());
  told.reset();
  return outcome_of(stage, said.get(), init_fd, bwrap_fd);
}

}  // namespace vesk::sandbox
