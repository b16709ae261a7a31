#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/group_reaper.hpp"
#include "support/process_wait.hpp"

extern char** environ;

namespace vesk::support {

namespace {

using process_wait::errno_text;
using Kind = ProcessError::Kind;

ProcessError start_error(const std::string& program, int error, std::string_view what = {}) {
  const Kind kind = error == ENOENT                     ? Kind::not_found
                    : error == EACCES || error == EPERM ? Kind::permission_denied
                                                        : Kind::spawn_failed;
  if (what.empty()) {
    return {kind, fmt::format("could not start `{}`: {}", program, errno_text(error))};
  }
  return {kind, fmt::format("could not start `{}`: {}: {}", program, what, errno_text(error))};
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (!spec.clear_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto remove = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) { return env_name(entry) == name; });
  };
  for (const auto& name : spec.env_remove) remove(name);
  for (const auto& [name, value] : spec.env_set) {
    remove(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

// posix_spawnp would search our PATH even when the child is given another one.
std::expected<std::string, int> find_program(const std::string& program,
                                             const std::vector<std::string>& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  auto it = std::find_if(env.begin(), env.end(),
                         [](const std::string& e) { return env_name(e) == "PATH"; });
  if (it != env.end()) {
    path = it->substr(5);
  } else if (const char* ours = ::getenv("PATH")) {
    path = ours;
  }
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  return std::unexpected(error);
}

struct Pipe {
  PipeEnd read;
  PipeEnd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{PipeEnd(fds[0]), PipeEnd(fds[1])};
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Whether a process of the group still runs. The unreaped leader keeps the
// group's id in use, so a signal to the group always succeeds and cannot
// tell; the members' own states can (a zombie no longer runs).
bool group_has_live_member(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ::kill(-group, 0) == 0;
  bool live = false;
  char path[sizeof "/proc//stat" + sizeof(dirent::d_name)];
  char stat[512];
  while (!live) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // After the command name, which may hold anything: state, parent, group.
    const char* after = std::strrchr(stat, ')');
    char state = 0;
    int parent = 0;
    int pgrp = 0;
    if (after == nullptr || std::sscanf(after + 1, " %c %d %d", &state, &parent, &pgrp) != 3) continue;
    live = pgrp == group && state != 'Z' && state != 'X';
  }
  ::closedir(proc);
  return live;
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

std::expected<ChildProcess, ProcessError> ChildProcess::spawn(const ProcessSpec& spec) {
  if (spec.argv.empty()) {
    return std::unexpected(
        ProcessError{Kind::spawn_failed, "could not start a process: no program given"});
  }
  const std::string& program = spec.argv[0];
  if (spec.stdin_mode == Stdio::to_stderr || spec.stderr_mode == Stdio::to_stderr) {
    return std::unexpected(
        ProcessError{Kind::spawn_failed,
                     fmt::format("could not start `{}`: only stdout can go to stderr", program)});
  }
  if (spec.end_with_parent) {
    if (auto ready = group_reaper::prepare(); !ready) {
      return std::unexpected(ProcessError{
          Kind::spawn_failed,
          fmt::format("could not start `{}`: cannot arrange for it to end with us: {}", program, ready.error())});
    }
  }
  if (spec.cwd) {
    // posix_spawn reports a bad directory as the program's own ENOENT; say which it is.
    struct stat st {};
    if (::stat(spec.cwd->c_str(), &st) != 0) {
      return std::unexpected(
          start_error(program, errno, fmt::format("working directory `{}`", spec.cwd->string())));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(
          start_error(program, ENOTDIR, fmt::format("working directory `{}`", spec.cwd->string())));
    }
  }

  std::vector<std::string> env = child_environment(spec);
  auto path = find_program(program, env);
  if (!path) return std::unexpected(start_error(program, path.error()));

  ChildProcess child;
  child.program_ = program;
  FileActions fa;
  Pipe in, out, err;
  auto open_pipe = [&](Stdio mode, Pipe& p) -> int {
    if (mode != Stdio::pipe) return 0;
    auto made = make_pipe();
    if (!made) return made.error();
    p = std::move(*made);
    return 0;
  };
  for (auto [mode, pipe] : {std::pair{spec.stdin_mode, &in}, std::pair{spec.stdout_mode, &out},
                            std::pair{spec.stderr_mode, &err}}) {
    if (int e = open_pipe(mode, *pipe)) {
      return std::unexpected(ProcessError{
          Kind::io, fmt::format("could not start `{}`: pipe: {}", program, errno_text(e))});
    }
  }

  auto* actions = &fa.actions;
  // stdin
  if (spec.stdin_mode == Stdio::pipe) posix_spawn_file_actions_adddup2(actions, in.read.get(), 0);
  if (spec.stdin_mode == Stdio::null)
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  // stderr before stdout: stdout may be a copy of it.
  if (spec.stderr_mode == Stdio::pipe)
    posix_spawn_file_actions_adddup2(actions, err.write.get(), 2);
  if (spec.stderr_mode == Stdio::null)
    posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  if (spec.stdout_mode == Stdio::pipe)
    posix_spawn_file_actions_adddup2(actions, out.write.get(), 1);
  if (spec.stdout_mode == Stdio::null)
    posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  if (spec.stdout_mode == Stdio::to_stderr) posix_spawn_file_actions_adddup2(actions, 2, 1);
  // After the standard streams, whose pipes may sit where these go.
  const int passed = static_cast<int>(spec.pass_fds.size());
  std::vector<UniqueFd> moved;
  for (int i = 0; i < passed; ++i) {
    const auto& fd = spec.pass_fds[static_cast<std::size_t>(i)];
    if (!fd || !*fd) {
      return std::unexpected(
          ProcessError{Kind::spawn_failed, fmt::format("could not start `{}`: no descriptor to pass", program)});
    }
    int from = fd->get();
    // One on a standard stream or where the passed ones go would be replaced
    // before its own copy is made.
    if (from < 3 + passed) {
      moved.emplace_back(::fcntl(from, F_DUPFD_CLOEXEC, 3 + passed));
      if (!moved.back()) return std::unexpected(start_error(program, errno, "passing a descriptor"));
      from = moved.back().get();
    }
    posix_spawn_file_actions_adddup2(actions, from, 3 + i);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(actions, spec.cwd->c_str());
  // Our descriptors are close-on-exec, but a library's may not be.
  posix_spawn_file_actions_addclosefrom_np(actions, 3 + passed);

  SpawnAttr attr;
  // A new session makes the child lead its own process group, so the group can
  // be killed as a whole, and detaches it from our terminal.
  // Signal dispositions and mask are reset: we ignore SIGPIPE, and the spawning
  // thread may block signals it waits for itself.
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.attr, &none);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, path->c_str(), actions, &attr.attr, argv.data(), envp.data())) {
    return std::unexpected(start_error(program, e));
  }
  child.pid_ = pid;
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return std::unexpected(
        ProcessError{Kind::io, fmt::format("could not watch `{}`: {}", program, errno_text(e))});
  }
  child.pidfd_ = PipeEnd(static_cast<int>(pidfd));
  if (spec.end_with_parent) {
    // Until the reaper knows the group, a kill of ours would leave it
    // running; the reaper already runs, so the window is this one write.
    auto watched = group_reaper::watch(pid);
    if (!watched) {
      return std::unexpected(ProcessError{
          Kind::spawn_failed, fmt::format("could not start `{}`: cannot arrange for it to end with us: {}",
                                          program, watched.error())});
    }
    child.reaper_watches_ = true;
  }
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(std::exchange(other.pid_, -1)),
      reaper_watches_(std::exchange(other.reaper_watches_, false)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    discard();
    program_ = std::move(other.program_);
    pid_ = std::exchange(other.pid_, -1);
    reaper_watches_ = std::exchange(other.reaper_watches_, false);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { discard(); }

void ChildProcess::discard() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0) {
    // SIGKILL cannot be caught, so the blocking reap below ends promptly.
    if (!status_) ::kill(-pid_, SIGKILL);
    // Before the reap, while the leader still holds the group's id.
    if (reaper_watches_) group_reaper::forget(pid_);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 && errno == EINTR) {
    }
  }
  pidfd_.reset();
  pid_ = -1;
  reaper_watches_ = false;
  status_.reset();
}

std::expected<bool, ProcessError> ChildProcess::observe(bool block) {
  if (status_) return true;
  siginfo_t info{};
  int r = 0;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    return std::unexpected(
        ProcessError{Kind::wait_failed,
                     fmt::format("could not wait for `{}`: {}", program_, errno_text(errno))});
  }
  if (info.si_pid == 0) return false;
  status_ = status_from(info);
  return true;
}

std::expected<void, ProcessError> ChildProcess::write_stdin(std::string_view bytes) {
  if (!stdin_) {
    return std::unexpected(ProcessError{Kind::io, fmt::format("`{}` has no stdin pipe", program_)});
  }
  while (!bytes.empty()) {
    const long n = process_wait::write_no_sigpipe(stdin_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      return std::unexpected(ProcessError{
          Kind::io, fmt::format("could not write to `{}`: {}", program_, errno_text(errno))});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<ExitStatus, ProcessError> ChildProcess::wait(time_point deadline,
                                                           const CancelToken& cancel) {
  if (pid_ <= 0) {
    return std::unexpected(ProcessError{Kind::wait_failed, "could not wait: no process"});
  }
  process_wait::CancelWake wake(cancel);
  for (;;) {
    // An ended process reports its status even to a cancelled wait.
    auto ended = observe(false);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return *status_;
    if (cancel.cancelled()) {
      return std::unexpected(
          ProcessError{Kind::cancelled, fmt::format("`{}` was cancelled", program_)});
    }
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int n = process_wait::poll_until(std::span(fds, wake.fd() >= 0 ? 2 : 1), deadline);
    if (n < 0) {
      return std::unexpected(
          ProcessError{Kind::wait_failed,
                       fmt::format("could not wait for `{}`: {}", program_, errno_text(errno))});
    }
    if (n == 0) {
      ended = observe(false);
      if (ended && *ended) return *status_;
      return std::unexpected(
          ProcessError{Kind::timed_out, fmt::format("`{}` timed out", program_)});
    }
  }
}

std::expected<ExitStatus, ProcessError> ChildProcess::kill_group(std::chrono::milliseconds grace) {
  using std::chrono::steady_clock;
  if (pid_ <= 0) {
    return std::unexpected(ProcessError{Kind::wait_failed, "could not wait: no process"});
  }
  if (grace > std::chrono::milliseconds::zero()) {
    ::kill(-pid_, SIGTERM);
    // A stopped process would hold SIGTERM pending until continued.
    ::kill(-pid_, SIGCONT);
    const auto deadline = steady_clock::now() + grace;
    if (!status_) {
      auto waited = wait(deadline);
      if (!waited && waited.error().kind != Kind::timed_out) return waited;
    }
    // The leader has ended; give what it started the rest of the grace.
    if (status_) {
      while (steady_clock::now() < deadline && group_has_live_member(pid_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ::kill(-pid_, SIGKILL);
  auto ended = observe(true);
  if (!ended) return std::unexpected(ended.error());
  return *status_;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vesk::support
