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

#include "support/directory_listing.hpp"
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

// The child's PATH entry ("PATH=…"), or none.
const std::string* path_entry(const std::vector<std::string>& env) {
  auto it = std::find_if(env.begin(), env.end(), [](const std::string& e) { return env_name(e) == "PATH"; });
  return it != env.end() ? &*it : nullptr;
}

// posix_spawnp would search our PATH even when the child is given another one.
std::expected<std::string, int> find_program(const std::string& program,
                                             const std::vector<std::string>& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (const std::string* entry = path_entry(env)) {
    path = entry->substr(5);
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

// A child that must end with us runs its program only once the group reaper
// watches its group: were we killed between its start and the watch, the
// program would run on for good. So the child starts as a shell that waits
// for a line on its gate, the descriptor after the passed ones, and only then
// becomes the program:
//   /bin/sh -c 'read -r go <&N && exec N<&- "$@"' sh <program> <argument>…
// We write the line once the group is watched. Ended before that, we leave
// the gate at its end instead: the read fails, and the program never runs.
//
// The shell names a descriptor by one digit only.
constexpr std::size_t kLastGateFd = 9;

// The name the gate's shell runs: the one given, so that the program sees the
// argv[0] it was given, looked up by the shell in the same PATH that
// find_program searched. The path found where the two lookups could differ
// (the child has no PATH, so find_program searched ours) or where the shell
// would read the name as an option.
std::string gated_name(const std::string& program, const std::string& found, const std::vector<std::string>& env) {
  if (program.find('/') == std::string::npos && path_entry(env) && !program.starts_with('-')) return program;
  return found.starts_with('-') ? "./" + found : found;
}

std::vector<std::string> gated_argv(const ProcessSpec& spec, const std::string& found,
                                    const std::vector<std::string>& env) {
  const std::size_t gate = 3 + spec.pass_fds.size();
  std::vector<std::string> argv = {"/bin/sh", "-c", fmt::format("read -r go <&{0} && exec {0}<&- \"$@\"", gate), "sh",
                                   gated_name(spec.argv[0], found, env)};
  argv.insert(argv.end(), spec.argv.begin() + 1, spec.argv.end());
  return argv;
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

// The init calls can fail (no memory); what they could not make is not destroyed.
struct FileActions {
  posix_spawn_file_actions_t actions;
  int init_error;
  FileActions() : init_error(posix_spawn_file_actions_init(&actions)) {}
  ~FileActions() {
    if (init_error == 0) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  int init_error;
  SpawnAttr() : init_error(posix_spawnattr_init(&attr)) {}
  ~SpawnAttr() {
    if (init_error == 0) posix_spawnattr_destroy(&attr);
  }
};

// Whether a process of the group still runs. The unreaped leader keeps the
// group's id in use, so a signal to the group always succeeds and cannot
// tell; the members' own states can (a zombie no longer runs).
bool group_has_live_member(pid_t group) {
  const DirectoryListing proc = list_directory("/proc");
  if (!proc) return ::kill(-group, 0) == 0;
  bool live = false;
  char path[sizeof "/proc//stat" + sizeof(dirent::d_name)];
  char stat[512];
  while (!live) {
    const dirent* entry = ::readdir(proc.get());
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

ProcessError held_back(const std::string& program) {
  return {Kind::cancelled, fmt::format("`{}` was cancelled before it started", program)};
}

ProcessError spawn_failed(const std::string& program, std::string_view what) {
  return {Kind::spawn_failed, fmt::format("could not start `{}`: {}", program, what)};
}

// posix_spawn reports a bad directory as the program's own ENOENT; say which it is.
std::expected<void, ProcessError> check_working_directory(const std::string& program,
                                                          const std::filesystem::path& cwd) {
  const std::string what = fmt::format("working directory `{}`", cwd.string());
  struct stat st {};
  if (::stat(cwd.c_str(), &st) != 0) return std::unexpected(start_error(program, errno, what));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(start_error(program, ENOTDIR, what));
  return {};
}

// What can be refused before anything is made for the child.
std::expected<void, ProcessError> check_spec(const ProcessSpec& spec) {
  if (spec.argv.empty()) {
    return std::unexpected(ProcessError{Kind::spawn_failed, "could not start a process: no program given"});
  }
  const std::string& program = spec.argv[0];
  if (spec.stdin_mode == Stdio::to_stderr || spec.stderr_mode == Stdio::to_stderr) {
    return std::unexpected(spawn_failed(program, "only stdout can go to stderr"));
  }
  if (spec.end_with_parent) {
    if (3 + spec.pass_fds.size() > kLastGateFd) {
      return std::unexpected(spawn_failed(program, "too many descriptors to pass to a child that ends with us"));
    }
    if (auto ready = group_reaper::prepare(); !ready) {
      return std::unexpected(
          spawn_failed(program, fmt::format("cannot arrange for it to end with us: {}", ready.error())));
    }
  }
  if (spec.cwd) return check_working_directory(program, *spec.cwd);
  return {};
}

// Our ends and the child's of the standard streams that are pipes, and of
// the gate of a child that must end with us.
struct StreamPipes {
  Pipe in;
  Pipe out;
  Pipe err;
  Pipe gate;
};

std::expected<StreamPipes, ProcessError> open_stream_pipes(const ProcessSpec& spec) {
  StreamPipes pipes;
  for (auto [wanted, pipe] :
       {std::pair{spec.stdin_mode == Stdio::pipe, &pipes.in}, std::pair{spec.stdout_mode == Stdio::pipe, &pipes.out},
        std::pair{spec.stderr_mode == Stdio::pipe, &pipes.err}, std::pair{spec.end_with_parent, &pipes.gate}}) {
    if (!wanted) continue;
    auto made = make_pipe();
    if (!made) {
      return std::unexpected(ProcessError{
          Kind::io, fmt::format("could not start `{}`: pipe: {}", spec.argv[0], errno_text(made.error()))});
    }
    *pipe = std::move(*made);
  }
  return pipes;
}

// 0, or the error of the file action that puts `mode` on the child's `target`.
int add_stream(posix_spawn_file_actions_t* actions, int target, Stdio mode, int pipe_end, int null_flags) {
  switch (mode) {
    case Stdio::pipe:
      return posix_spawn_file_actions_adddup2(actions, pipe_end, target);
    case Stdio::null:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
    case Stdio::to_stderr:
      return posix_spawn_file_actions_adddup2(actions, 2, target);
    case Stdio::inherit:
      break;
  }
  return 0;
}

int add_standard_streams(posix_spawn_file_actions_t* actions, const ProcessSpec& spec, const StreamPipes& pipes) {
  if (int e = add_stream(actions, 0, spec.stdin_mode, pipes.in.read.get(), O_RDONLY)) return e;
  // stderr before stdout: stdout may be a copy of it.
  if (int e = add_stream(actions, 2, spec.stderr_mode, pipes.err.write.get(), O_WRONLY)) return e;
  return add_stream(actions, 1, spec.stdout_mode, pipes.out.write.get(), O_WRONLY);
}

// What the child gets from descriptor 3 on: the passed ones, then the read
// end of its gate when it has one.
std::expected<std::vector<int>, ProcessError> numbered_descriptors(const ProcessSpec& spec, const StreamPipes& pipes) {
  std::vector<int> fds;
  for (const auto& fd : spec.pass_fds) {
    if (!fd || !*fd) return std::unexpected(spawn_failed(spec.argv[0], "no descriptor to pass"));
    fds.push_back(fd->get());
  }
  if (pipes.gate.read) fds.push_back(pipes.gate.read.get());
  return fds;
}

// The i-th of `fds` onto 3 + i. `moved` keeps the copies made out of the way
// open until the spawn.
std::expected<void, ProcessError> add_numbered_descriptors(posix_spawn_file_actions_t* actions,
                                                           const std::string& program, const std::vector<int>& fds,
                                                           std::vector<UniqueFd>& moved) {
  const int count = static_cast<int>(fds.size());
  for (int i = 0; i < count; ++i) {
    int from = fds[static_cast<std::size_t>(i)];
    // One on a standard stream or where the numbered ones go would be
    // replaced before its own copy is made.
    if (from < 3 + count) {
      moved.emplace_back(::fcntl(from, F_DUPFD_CLOEXEC, 3 + count));
      if (!moved.back()) return std::unexpected(start_error(program, errno, "passing a descriptor"));
      from = moved.back().get();
    }
    if (int e = posix_spawn_file_actions_adddup2(actions, from, 3 + i)) {
      return std::unexpected(start_error(program, e, "passing a descriptor"));
    }
  }
  return {};
}

// What the child's descriptors and directory are to be at its exec. Every
// action's failure is passed on: one left out would start the program with a
// stream, a descriptor or a directory other than the one it was given.
std::expected<void, ProcessError> plan_file_actions(FileActions& fa, const ProcessSpec& spec, const StreamPipes& pipes,
                                                    std::vector<UniqueFd>& moved) {
  const std::string& program = spec.argv[0];
  auto* actions = &fa.actions;
  if (fa.init_error != 0) return std::unexpected(start_error(program, fa.init_error, "its descriptors"));
  auto numbered = numbered_descriptors(spec, pipes);
  if (!numbered) return std::unexpected(numbered.error());
  if (int e = add_standard_streams(actions, spec, pipes)) {
    return std::unexpected(start_error(program, e, "its standard streams"));
  }
  // After the standard streams, whose pipes may sit where these go.
  if (auto added = add_numbered_descriptors(actions, program, *numbered, moved); !added) return added;
  if (spec.cwd) {
    if (int e = posix_spawn_file_actions_addchdir_np(actions, spec.cwd->c_str())) {
      return std::unexpected(start_error(program, e, fmt::format("working directory `{}`", spec.cwd->string())));
    }
  }
  // Our descriptors are close-on-exec, but a library's may not be.
  if (int e = posix_spawn_file_actions_addclosefrom_np(actions, 3 + static_cast<int>(numbered->size()))) {
    return std::unexpected(start_error(program, e, "closing the descriptors it must not inherit"));
  }
  return {};
}

// 0, or the error of the attribute that could not be set.
int set_attributes(SpawnAttr& sa) {
  if (sa.init_error != 0) return sa.init_error;
  // A new session makes the child lead its own process group, so the group can
  // be killed as a whole, and detaches it from our terminal.
  // Signal dispositions and mask are reset: we ignore SIGPIPE, and the spawning
  // thread may block signals it waits for itself.
  if (int e = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) {
    return e;
  }
  sigset_t all;
  sigfillset(&all);
  if (int e = posix_spawnattr_setsigdefault(&sa.attr, &all)) return e;
  sigset_t none;
  sigemptyset(&none);
  return posix_spawnattr_setsigmask(&sa.attr, &none);
}

// The null-terminated array exec takes, pointing into `strings`.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A pidfd for the new child; without one it cannot be waited for safely, so
// it is killed and reaped at once.
std::expected<PipeEnd, ProcessError> watch_child(pid_t pid, const std::string& program) {
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) return PipeEnd(static_cast<int>(pidfd));
  const int e = errno;
  ::kill(-pid, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(ProcessError{Kind::io, fmt::format("could not watch `{}`: {}", program, errno_text(e))});
}

}  // namespace

std::expected<ChildProcess, ProcessError> ChildProcess::spawn(const ProcessSpec& spec) {
  if (auto checked = check_spec(spec); !checked) return std::unexpected(checked.error());
  const std::string& program = spec.argv[0];
  const std::vector<std::string> env = child_environment(spec);
  auto path = find_program(program, env);
  if (!path) return std::unexpected(start_error(program, path.error()));
  const bool gated = spec.end_with_parent;
  if (spec.hold_until && !gated && !spec.hold_until()) return std::unexpected(held_back(program));
  auto pipes = open_stream_pipes(spec);
  if (!pipes) return std::unexpected(pipes.error());
  FileActions actions;
  std::vector<UniqueFd> moved;
  if (auto planned = plan_file_actions(actions, spec, *pipes, moved); !planned) {
    return std::unexpected(planned.error());
  }
  SpawnAttr attr;
  if (int e = set_attributes(attr)) return std::unexpected(start_error(program, e, "its signal settings"));

  const std::vector<std::string> args = gated ? gated_argv(spec, *path, env) : spec.argv;
  const std::string& executable = gated ? args[0] : *path;
  const std::vector<char*> argv = c_strings(args);
  const std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, executable.c_str(), &actions.actions, &attr.attr, argv.data(), envp.data())) {
    return std::unexpected(start_error(program, e));
  }
  auto pidfd = watch_child(pid, program);
  if (!pidfd) return std::unexpected(pidfd.error());
  ChildProcess child;
  child.program_ = program;
  child.pid_ = pid;
  child.pidfd_ = std::move(*pidfd);
  if (gated) {
    // A failure closes the gate unopened and drops `child`, which kills the group.
    if (auto watched = group_reaper::watch(pid); !watched) {
      return std::unexpected(
          spawn_failed(program, fmt::format("cannot arrange for it to end with us: {}", watched.error())));
    }
    child.reaper_watches_ = true;
    // Dropping `child` kills the shell still at its gate: the program never ran.
    if (spec.hold_until && !spec.hold_until()) return std::unexpected(held_back(program));
    // A child that ended at the gate (someone killed it) reports that itself.
    (void)process_wait::write_no_sigpipe(pipes->gate.write.get(), "\n", 1);
  }
  child.stdin_ = std::move(pipes->in.write);
  child.stdout_ = std::move(pipes->out.read);
  child.stderr_ = std::move(pipes->err.read);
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
