#include "support/group_reaper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>

#include "support/unique_fd.hpp"

namespace vesk::support::group_reaper {

namespace {

// A message is one group id: positive to watch it, negative to forget it.
// Four bytes are below PIPE_BUF, so writes from several threads never
// interleave and the reaper always reads whole messages.
using Message = std::int32_t;

// The reaper's table. It lives in the reaper alone (vesk never touches it, so
// its pages stay unmapped there), and is static because the reaper may not
// allocate: it is a fork of one thread of a threaded process.
constexpr std::size_t kMaxGroups = std::size_t{1} << 16;
pid_t reaper_table[kMaxGroups];

// Only async-signal-safe calls from here on.
[[noreturn]] void reaper_main(int from_vesk) {
  // Its own session: a signal to vesk's group (a terminal's Ctrl-C, a
  // supervisor ending the group) must not end the reaper before vesk.
  ::setsid();
  ::prctl(PR_SET_NAME, "vesk-reaper", 0, 0, 0);
  if (::chdir("/") != 0) {
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2}) {
    ::sigaction(number, &ignore, nullptr);
  }
  // Every copy of vesk's descriptors goes: a copy of a child's stdin pipe
  // would keep the child from ever seeing its end, and a copy of the
  // protocol's stdout would keep an editor waiting.
  if (from_vesk > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(from_vesk - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(from_vesk + 1), ~0u, 0u);

  std::size_t count = 0;
  Message buffer[256];
  for (;;) {
    const ssize_t n = ::read(from_vesk, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // vesk is gone
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(Message); ++i) {
      const Message group = buffer[i];
      if (group > 0) {
        if (count < kMaxGroups) reaper_table[count++] = group;
        continue;
      }
      for (std::size_t at = 0; at < count; ++at) {
        if (reaper_table[at] != -group) continue;
        reaper_table[at] = reaper_table[--count];
        break;
      }
    }
  }
  for (std::size_t at = 0; at < count; ++at) ::kill(-reaper_table[at], SIGKILL);
  ::_exit(0);
}

struct Reaper {
  std::mutex mutex;
  UniqueFd to_reaper;
  pid_t pid = -1;
  std::set<pid_t> watched;

  bool send(Message message) {
    for (;;) {
      const ssize_t n = ::write(to_reaper.get(), &message, sizeof message);
      if (n == static_cast<ssize_t>(sizeof message)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // Starts a reaper and tells it every group watched so far: one that ended
  // (someone killed it) took its table with it.
  std::expected<void, std::string> start() {
    stop();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    UniqueFd from_vesk(fds[0]);
    to_reaper = UniqueFd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0) {
      const int error = errno;
      to_reaper = UniqueFd();
      return std::unexpected(std::string(std::strerror(error)));
    }
    if (child == 0) reaper_main(from_vesk.get());
    pid = child;
    for (pid_t group : watched) {
      if (!send(group)) return std::unexpected(std::string("the reaper ended at once"));
    }
    return {};
  }

  void stop() {
    to_reaper = UniqueFd();
    if (pid > 0) {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
  }
};

// Never destroyed: children may be dropped while the process exits, after
// static destructors have run.
Reaper& reaper() {
  static Reaper* const instance = new Reaper;
  return *instance;
}

}  // namespace

std::expected<void, std::string> watch(pid_t group) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  r.watched.insert(group);
  if (r.pid > 0 && r.send(group)) return {};
  auto started = r.start();
  if (!started) r.watched.erase(group);
  return started;
}

void forget(pid_t group) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  if (r.watched.erase(group) == 0) return;
  // A reaper that is gone forgets by itself; the next watch starts a new one.
  if (r.pid > 0) (void)r.send(-group);
}

pid_t reaper_pid() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  return r.pid;
}

}  // namespace vesk::support::group_reaper
