#include "sandbox/placeholder_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>

#include <fmt/format.h>

#include "support/process_wait.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

namespace vesk::sandbox {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void keep_running(int) {}

std::string failure(std::string_view what) { return fmt::format("could not {}: {}", what, std::strerror(errno)); }

support::UniqueFd pidfd_of(pid_t pid) { return support::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// bwrap reports its namespace's init on the info descriptor as
// `"child-pid": N`, right after starting it. Read until the number is
// complete, while bwrap (its parent) is still there to keep the pid from
// being reused.
std::optional<pid_t> read_init_pid(int fd) {
  constexpr std::string_view key = "\"child-pid\":";
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    const std::size_t at = text.find(key);
    if (at != std::string::npos) {
      std::size_t i = text.find_first_not_of(" \t\n", at + key.size());
      const std::size_t end = i == std::string::npos ? i : text.find_first_not_of("0123456789", i);
      if (end != std::string::npos && end > i) return static_cast<pid_t>(std::strtol(text.c_str() + i, nullptr, 10));
    }
    if (n <= 0) return std::nullopt;
  }
}

// In the watcher: returns once no process of the sandbox is left.
void wait_for_sandbox(int info, int bwrap) {
  support::UniqueFd init;
  if (auto pid = read_init_pid(info)) init = pidfd_of(*pid);
  wait_readable(bwrap);
  // bwrap ending is not enough when it was killed: its init then goes by the
  // parent-death signal, and takes the namespace's processes down before
  // it counts as ended itself.
  if (init) wait_readable(init.get());
}

// A path the launcher cannot create, the confined command (the same user,
// the same file systems) cannot either: it needs neither a placeholder nor
// the binding, which bwrap would refuse for a missing source.
bool uncreatable(const std::filesystem::path& path) {
  return ::access(path.parent_path().c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
}

void drop_binding(std::vector<std::string>& argv, const std::string& path) {
  for (std::size_t i = 1; i + 2 < argv.size(); ++i) {
    if (argv[i] == "--ro-bind" && argv[i + 1] == path && argv[i + 2] == path) {
      argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.begin() + static_cast<std::ptrdiff_t>(i + 3));
      return;
    }
  }
}

void release_all(std::vector<HeldPlaceholder>& held, mode_t umask) {
  for (auto& h : held) h.release(umask);
  held.clear();
}

// Started without copying this process (no fork): the launcher is a whole
// vesk, and copying it would cost the run noticeably. The info descriptor is
// the only one of ours bwrap keeps; whatever the launcher was handed (the
// seccomp filter) passes on as it came.
std::expected<pid_t, std::string> start_bwrap(std::vector<std::string> argv, int info) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (::fcntl(info, F_SETFD, 0) != 0) return std::unexpected(failure("pass the info descriptor"));
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
  if (error != 0) {
    return std::unexpected(fmt::format("could not run `{}`: {}", argv[0], support::process_wait::errno_text(error)));
  }
  return pid;
}

[[noreturn]] void watch(std::vector<HeldPlaceholder>& held, mode_t umask, int info, int bwrap) {
  // Out of the run's process group, which is killed whole on a timeout.
  ::setsid();
  ::signal(SIGTERM, SIG_DFL);
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    // The caller reads the run's output until every writer is gone.
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  wait_for_sandbox(info, bwrap);
  release_all(held, umask);
  std::_Exit(0);
}

[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

}  // namespace

std::string run_holding(const std::vector<HoldRequest>& requests, std::span<char* const> program) {
  if (program.empty()) return "no command to run";
  // Ends with whoever started it, as bwrap would have: the sandbox below
  // must not outlive vesk.
  const pid_t starter = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return failure("follow the parent process");
  if (::getppid() != starter) return "the starting process has ended";
  // A stop for the run reaches bwrap through the process group; this process
  // stays to see the placeholders removed and then ends the way bwrap did.
  struct sigaction stay {};
  stay.sa_handler = keep_running;
  ::sigemptyset(&stay.sa_mask);
  for (int sig : kStopSignals) ::sigaction(sig, &stay, nullptr);
  if (!pidfd_of(::getpid())) return failure("watch processes");

  std::vector<std::string> argv(program.begin(), program.end());
  std::vector<HeldPlaceholder> held;
  const mode_t umask = ::umask(0);
  for (const auto& request : requests) {
    if (uncreatable(request.path)) {
      drop_binding(argv, request.path.string());
      continue;
    }
    auto one = HeldPlaceholder::hold(request.path, request.kind);
    if (!one) {
      release_all(held, umask);
      return one.error();
    }
    if (*one) held.push_back(std::move(**one));
  }
  ::umask(umask);

  int info[2];
  if (::pipe2(info, O_CLOEXEC) != 0) {
    release_all(held, umask);
    return failure("make a pipe");
  }
  argv.insert(argv.begin() + 1, {"--info-fd", std::to_string(info[1])});
  const auto started = start_bwrap(std::move(argv), info[1]);
  ::close(info[1]);
  if (!started) {
    ::close(info[0]);
    release_all(held, umask);
    return started.error();
  }
  const pid_t bwrap = *started;
  support::UniqueFd bwrap_fd = pidfd_of(bwrap);
  const pid_t watcher = bwrap_fd ? ::fork() : -1;
  if (watcher == 0) watch(held, umask, info[0], bwrap_fd.get());
  int status = 0;
  if (watcher < 0) {
    // Nobody could see to the placeholders later: the run ends now.
    const std::string error = failure("watch the sandbox");
    ::kill(bwrap, SIGKILL);
    if (bwrap_fd) wait_for_sandbox(info[0], bwrap_fd.get());
    while (::waitpid(bwrap, &status, 0) < 0 && errno == EINTR) {
    }
    release_all(held, umask);
    return error;
  }
  ::close(info[0]);
  held.clear();  // the watcher's now; dropping ours keeps its locks
  while (::waitpid(bwrap, &status, 0) < 0 && errno == EINTR) {
  }
  int ignored = 0;
  while (::waitpid(watcher, &ignored, 0) < 0 && errno == EINTR) {
  }
  end_as(status);
}

}  // namespace vesk::sandbox
