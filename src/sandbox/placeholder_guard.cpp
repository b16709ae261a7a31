#include "sandbox/placeholder_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "sandbox/argument_file.hpp"
#include "sandbox/entry_watch.hpp"
#include "sandbox/mount_check.hpp"
#include "sandbox/mount_stage.hpp"
#include "sandbox/protected_content.hpp"
#include "sandbox/run_watcher.hpp"
#include "sandbox/setup_keeper.hpp"
#include "support/process_wait.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

namespace vesk::sandbox {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void keep_running(int) {}

struct Pipe {
  support::UniqueFd read, write;

  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read = support::UniqueFd(fds[0]);
    write = support::UniqueFd(fds[1]);
  }
  // One way, but what comes can be looked at without taking it.
  static Pipe socket() {
    Pipe out(0);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return out;
    out.read = support::UniqueFd(fds[0]);
    out.write = support::UniqueFd(fds[1]);
    ::shutdown(fds[0], SHUT_WR);
    return out;
  }
  explicit operator bool() const { return read && write; }

 private:
  explicit Pipe(int) {}
};

std::string failure(std::string_view what) { return fmt::format("could not {}: {}", what, std::strerror(errno)); }

support::UniqueFd pidfd_of(pid_t pid) { return support::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

struct Init {
  pid_t pid = -1;
  support::UniqueFd fd;
};

// bwrap's namespace init, as bwrap reports it on the info descriptor (one
// JSON object, written in pieces); none when bwrap ended before starting
// one. Read while bwrap, its parent, is still there to keep the pid from
// being reused. The descriptor stays open: bwrap dies of a write to it with
// no reader. Looked at, not taken: killed before it tells the keeper of the
// init, the launcher leaves the text for the keeper to read.
Init init_of(int info) {
  std::string text;
  char buffer[1024];
  while (!init_pid_in(text) && text.find('}') == std::string::npos) {
    pollfd p{info, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = ::recv(info, buffer, sizeof buffer, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const bool grew = static_cast<std::size_t>(n) > text.size();
    text.assign(buffer, static_cast<std::size_t>(n));
    if ((p.revents & POLLHUP) != 0 || static_cast<std::size_t>(n) == sizeof buffer) break;
    // The rest comes in a moment; what is there stays readable till then.
    if (!grew) {
      const timespec pause{0, 100'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  auto pid = init_pid_in(text);
  if (!pid) return {};
  return {*pid, pidfd_of(*pid)};
}

// bwrap's init waits on the block descriptor once every mount is made and
// before anything of the command runs: then it sits in read(2) on it.
// Reading what a process waits in asks for the right to trace it, which
// the launcher, its grandparent, has.
std::expected<bool, std::string> waiting_on(pid_t pid, int block) {
  const support::UniqueFd fd(::open(fmt::format("/proc/{}/syscall", pid).c_str(), O_RDONLY | O_CLOEXEC));
  char text[128];
  const ssize_t n = fd ? ::read(fd.get(), text, sizeof text - 1) : -1;
  if (n < 0) return std::unexpected(failure("follow the sandbox's set-up"));
  return std::string_view(text, static_cast<std::size_t>(n)).starts_with(fmt::format("{} {:#x} ", SYS_read, block));
}

// Whether the init or bwrap ends within `pause`.
bool ends_within(const Init& init, int bwrap, timespec pause) {
  pollfd ends[2] = {{init.fd.get(), POLLIN, 0}, {bwrap, POLLIN, 0}};
  return ::ppoll(ends, 2, &pause, nullptr) > 0;
}

// Returns true once the init waits to be let go, false when it or bwrap
// ended first.
std::expected<bool, std::string> wait_for_mounts(const Init& init, int bwrap, int block) {
  if (!init.fd) return false;
  // bwrap sets up in a few milliseconds, and every pause past its end is
  // the command's wait: look often (a look costs some microseconds).
  for (;;) {
    auto waiting = waiting_on(init.pid, block);
    // A process that has ended has nothing to read any more.
    if (!waiting) return ends_within(init, bwrap, {0, 0}) ? std::expected<bool, std::string>(false) : waiting;
    if (*waiting) return true;
    if (ends_within(init, bwrap, {0, 100'000})) return false;
  }
}

// A path in a directory that no process of this user can ever change needs
// neither a placeholder nor the binding, which bwrap would refuse for a
// missing source: the confined command cannot make it either.
bool uncreatable(const std::filesystem::path& path) { return closed_for_good(path.parent_path()); }

void drop_binding(std::vector<std::string>& argv, const std::string& path, std::size_t from = 1) {
  for (std::size_t i = from; i + 2 < argv.size(); ++i) {
    if (argv[i] == "--ro-bind" && argv[i + 1] == path && argv[i + 2] == path) {
      argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.begin() + static_cast<std::ptrdiff_t>(i + 3));
      return;
    }
  }
}

// Every placeholder is held open, its lock being how runs share it, and
// beside thousands of repositories they outnumber the open files a login
// allows by default (1024): the launcher takes what the hard limit allows.
// bwrap, and so the command, starts with the limit the launcher was given.
class OpenFileLimit {
 public:
  OpenFileLimit() {
    if (::getrlimit(RLIMIT_NOFILE, &given_) != 0) return;
    raised_ = given_;
    raised_.rlim_cur = given_.rlim_max;
    raised_now_ = ::setrlimit(RLIMIT_NOFILE, &raised_) == 0;
  }

  // For a child about to start: the launcher runs no other thread that
  // could open a file meanwhile.
  void give_back() const {
    if (raised_now_) ::setrlimit(RLIMIT_NOFILE, &given_);
  }
  void take_again() const {
    if (raised_now_) ::setrlimit(RLIMIT_NOFILE, &raised_);
  }

 private:
  rlimit given_{};
  rlimit raised_{};
  bool raised_now_ = false;
};

// Started without copying this process (no fork): the launcher is a whole
// vesk, and copying it would cost the run noticeably. The info descriptor is
// the only one of ours bwrap keeps; whatever the launcher was handed (the
// seccomp filter) passes on as it came.
std::expected<pid_t, std::string> start_bwrap(std::vector<std::string> argv, int info, int block,
                                              const OpenFileLimit& limit) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (::fcntl(info, F_SETFD, 0) != 0 || ::fcntl(block, F_SETFD, 0) != 0) {
    return std::unexpected(failure("pass bwrap its descriptors"));
  }
  pid_t pid = -1;
  limit.give_back();
  const int error = ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
  limit.take_again();
  if (error != 0) {
    return std::unexpected(fmt::format("could not run `{}`: {}", argv[0], support::process_wait::errno_text(error)));
  }
  return pid;
}

[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

// Ends with whoever started it, as bwrap would have: the sandbox below
// must not outlive vesk. Followed as a process, not through the
// parent-death signal: that comes when the thread that started us ends,
// and vesk starts a background command from a thread that ends as soon as
// the command is under way. Killed then, the launcher would let the
// command go on with nothing held for it and nothing watching it.
std::expected<support::UniqueFd, std::string> follow_starter() {
  const pid_t parent = ::getppid();
  support::UniqueFd starter = pidfd_of(parent);
  if (!starter) return std::unexpected(failure("follow the parent process"));
  // The pid may have passed to another process before we had it.
  if (::getppid() != parent) return std::unexpected("the starting process has ended");
  // A stop for the run reaches bwrap through the process group; this process
  // stays to see the placeholders removed and then ends the way bwrap did.
  struct sigaction stay {};
  stay.sa_handler = keep_running;
  ::sigemptyset(&stay.sa_mask);
  for (int sig : kStopSignals) ::sigaction(sig, &stay, nullptr);
  if (!pidfd_of(::getpid())) return std::unexpected(failure("watch processes"));
  // What bwrap leaves when it is killed comes to us, not to the system's
  // first process: see end_unreported_init.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::unexpected(failure("follow the sandbox"));
  return starter;
}

// Holds a placeholder at each requested path that nothing real is at; one
// that cannot be made is neither bound nor watched. Needs the umask cleared.
std::optional<std::string> hold_all(const std::vector<HoldRequest>& requests, std::vector<std::string>& argv,
                                    std::optional<LateMounts>& late, std::vector<std::filesystem::path>& watches,
                                    Holds& holds) {
  for (const auto& request : requests) {
    if (uncreatable(request.path)) {
      drop_binding(argv, request.path.string());
      if (late) drop_binding(late->words, request.path.string(), 0);
      std::erase(watches, request.path);
      continue;
    }
    // Never made through a link: it would land wherever the link leads.
    if (auto fault = mount_path_fault({request.path, false, true})) return fault;
    auto one = HeldPlaceholder::hold(request.path, request.kind);
    if (!one) return one.error();
    if (*one) holds.add(std::move(**one));
  }
  return std::nullopt;
}

std::filesystem::path working_directory() {
  char* here = ::getcwd(nullptr, 0);
  std::filesystem::path out = here != nullptr ? here : "";
  std::free(here);
  return out;
}

// Watched first, then checked: a swap before the watch is a link the
// check finds, one after it is seen before the command is let go.
std::expected<EntryWatch, std::string> watch_mounts(const std::vector<std::string>& argv,
                                                    const std::optional<LateMounts>& late,
                                                    const std::vector<std::filesystem::path>& watches,
                                                    const std::filesystem::path& base) {
  auto mounts = mount_paths(argv);
  if (!mounts) return std::unexpected(mounts.error());
  if (late) {
    std::vector<std::string> stage{"stage"};
    stage.insert(stage.end(), late->words.begin(), late->words.end());
    auto more = mount_paths(stage);
    if (!more) return std::unexpected(more.error());
    mounts->insert(mounts->end(), more->begin(), more->end());
  }
  auto started = EntryWatch::start(watches, entries_on_the_way(*mounts), base);
  if (!started) return std::unexpected(started.error());
  for (const auto& m : *mounts) {
    if (auto fault = mount_path_fault(m)) return std::unexpected(std::move(*fault));
  }
  return std::move(*started);
}

// bwrap under way, its command held back until a byte (or the end of file)
// comes on the block pipe.
struct Bwrap {
  pid_t pid = -1;
  support::UniqueFd fd;
  Init init;
  support::UniqueFd info;   // kept open: bwrap dies of a write to it with no reader
  support::UniqueFd block;  // our end of the block pipe
  int block_in_bwrap = -1;  // its end, by the number bwrap knows it as

  void kill() const {
    send_kill(init.fd.get());
    ::kill(pid, SIGKILL);
  }
};

std::expected<Bwrap, std::string> start_held_back(std::vector<std::string> argv, const OpenFileLimit& limit,
                                                  const std::optional<SetupKeeper>& keeper) {
  Pipe info = Pipe::socket(), block;
  if (!info || !block) return std::unexpected(failure("make a pipe"));
  if (keeper) keeper->hold_back(block.write.get(), info.read.get());
  argv.insert(argv.begin() + 1, {"--info-fd", std::to_string(info.write.get()), "--block-fd",
                                 std::to_string(block.read.get())});
  // bwrap takes its options from a file, there may be thousands; the
  // command it runs stays on its command line, where it looks for one.
  const auto command = std::find(argv.begin() + 1, argv.end(), "--");
  auto own = argument_file(std::span(argv.begin() + 1, command));
  if (!own) return std::unexpected(own.error());
  if (::fcntl(own->get(), F_SETFD, 0) != 0) return std::unexpected(failure("pass bwrap its arguments"));
  std::vector<std::string> line = {argv.front(), "--args", std::to_string(own->get())};
  line.insert(line.end(), command, argv.end());
  const auto spawned = start_bwrap(std::move(line), info.write.get(), block.read.get(), limit);
  if (!spawned) return std::unexpected(spawned.error());
  Bwrap b;
  b.pid = *spawned;
  b.block_in_bwrap = block.read.get();
  info.write.reset();
  block.read.reset();
  b.fd = pidfd_of(b.pid);
  b.init = init_of(info.read.get());
  b.info = std::move(info.read);
  b.block = std::move(block.write);
  return b;
}

// bwrap killed before it told of its init leaves the init to us, its
// subreaper, waiting on the block descriptor, which it takes as a go once we
// close it: it ends first, with whatever else bwrap left behind.
void end_unreported_init(const Bwrap& bwrap) {
  if (bwrap.fd) {
    pollfd p{bwrap.fd.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  std::ifstream listed(fmt::format("/proc/self/task/{}/children", ::gettid()));
  // Not reaped, each pid is still our child's.
  for (pid_t child; listed >> child;) {
    if (child != bwrap.pid) ::kill(child, SIGKILL);
  }
}

// The command starts only once every mount is made and nothing on the way
// to one changed since the watch began. Why not, when it must not.
std::optional<std::string> let_go(const Bwrap& bwrap, const std::optional<LateMounts>& late, EntryWatch& entries,
                                  int starter) {
  if (!bwrap.fd) return failure("watch the sandbox");
  auto ready = wait_for_mounts(bwrap.init, bwrap.fd.get(), bwrap.block_in_bwrap);
  if (!ready) return ready.error();
  if (!*ready) {
    // bwrap failed, and says why; an init it never let go would wait
    // for ever, and one it never told of must not go on at all.
    send_kill(bwrap.init.fd.get());
    if (!bwrap.init.fd) end_unreported_init(bwrap);
    entries.end_setup();
    return std::nullopt;
  }
  if (late) {
    // bwrap's mounts are made: now the stage's, in the same namespace.
    auto staged = run_mount_stage(bwrap.init.pid, bwrap.init.fd.get(), bwrap.fd.get(), late->words);
    if (staged.kind == StageOutcome::Kind::failed) return std::move(staged.why);
    if (staged.kind == StageOutcome::Kind::sandbox_ended) {
      // The init must not go on to run the command without the stage's binds.
      send_kill(bwrap.init.fd.get());
      entries.end_setup();
      return std::nullopt;
    }
  }
  if (auto why = entries.end_setup()) return why;
  if (ended(starter)) return "the starting process has ended";
  if (::write(bwrap.block.get(), "1", 1) != 1) return failure("start the command");
  return std::nullopt;
}

// Nobody could see to the placeholders or the protected entries, or the
// command must not run: the run ends now, and says why.
std::string end_now(const Bwrap& bwrap, std::string why) {
  bwrap.kill();
  if (bwrap.fd) watch_sandbox(bwrap.fd.get(), bwrap.init.fd.get(), -1, nullptr, -1);
  int status = 0;
  while (::waitpid(bwrap.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return why;
}

}  // namespace

std::string run_holding(const std::vector<HoldRequest>& requests, std::vector<std::filesystem::path> watches,
                        const ShownContent& shown, int report, std::span<char* const> program,
                        std::optional<LateMounts> late) {
  if (program.empty()) return "no command to run";
  auto starter = follow_starter();
  if (!starter) return starter.error();

  std::vector<std::string> argv(program.begin(), program.end());
  const OpenFileLimit limit;
  const mode_t umask = ::umask(0);
  Holds holds(umask);
  if (auto error = hold_all(requests, argv, late, watches, holds)) return *error;
  ::umask(umask);
  std::optional<SetupKeeper> keeper = SetupKeeper::start(holds);

  const std::filesystem::path base = working_directory();
  auto watching = watch_mounts(argv, late, watches, base);
  if (!watching) return watching.error();
  std::optional<EntryWatch> entries(std::move(*watching));
  Pipe reason;
  if (!reason) return failure("make a pipe");
  auto bwrap = start_held_back(std::move(argv), limit, keeper);
  if (!bwrap) return bwrap.error();
  if (keeper) keeper->follow(bwrap->fd.get(), bwrap->init.fd.get());
  // While bwrap sets up: watched already, so a change after this look is
  // seen, and nothing of the command can write before it is let go.
  const ProtectedContent record = ProtectedContent::record(shown.paths, shown.git_configs);

  auto refusal = let_go(*bwrap, late, *entries, starter->get());
  // Before the block descriptor closes: its end of file lets the init go
  // on as a byte would.
  if (refusal) bwrap->kill();
  bwrap->block.reset();
  const pid_t watcher = refusal ? -1 : ::fork();
  if (watcher == 0) {
    reason.read.reset();
    watch(holds, bwrap->fd.get(), bwrap->init.fd.get(), starter->get(), entries, record, base, reason.write.release(),
          report);
  }
  reason.write.reset();
  if (watcher < 0) return end_now(*bwrap, refusal ? *refusal : failure("watch the sandbox"));
  keeper.reset();
  entries.reset();
  int status = 0;
  while (::waitpid(bwrap->pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool tidied = pass_on_reason(reason.read.get(), report);
  reason.read.reset();
  if (tidied) {
    holds.hand_over();
  } else {
    // The watcher was killed: its placeholders are ours to release, once
    // nothing of the sandbox is left to have them mounted.
    send_kill(bwrap->init.fd.get());
    if (bwrap->init.fd) wait_readable(bwrap->init.fd.get());
    holds.release();
  }
  end_as(status);
}

}  // namespace vesk::sandbox
