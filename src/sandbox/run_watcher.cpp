#include "sandbox/run_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sandbox/left_locks.hpp"

namespace vesk::sandbox {

namespace {

// The watcher's last word: nothing it tells is text of this byte.
constexpr char kTidiedUp = '\0';

}  // namespace

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

namespace {

// Ends the sandbox: its init's end takes every process of the namespace
// with it. bwrap goes first, so that the run ends as killed, as a stopped
// run reads: with the init first, bwrap could see it end, and exit as its
// command did, before its own kill landed.
void end_sandbox(int bwrap, int init) {
  send_kill(bwrap);
  send_kill(init);
}

constexpr std::string_view kCheckTheLines =
    "vesk: sandbox: the command could write there in the moment after the replace: lines above that you did not "
    "write may be its own; check them before you run git here\n";
constexpr std::string_view kCheckTheSecondNames =
    "vesk: sandbox: the command could write there through another name of the file (a hard link): lines above that "
    "you did not write may be its own; check them before you run git here\n";

// Once no process of the sandbox is left, so that nothing is written after
// the look: what changed in the protected entries since the run began. All
// of them when a watched entry was replaced during the run; otherwise those
// with a second name, which the command may have written through.
void tell_changes(const ProtectedContent& record, bool replaced, const std::filesystem::path& base, int reason) {
  const std::string changed = replaced ? record.changes(base) : record.changes_through_second_names(base);
  if (changed.empty()) return;
  const std::string told = changed + std::string(replaced ? kCheckTheLines : kCheckTheSecondNames);
  [[maybe_unused]] const ssize_t ignored = ::write(reason, told.data(), told.size());
}

}  // namespace

std::optional<pid_t> init_pid_in(std::string_view text) {
  constexpr std::string_view key = "\"child-pid\":";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t i = text.find_first_not_of(" \t\n", at + key.size());
  const std::size_t end = i == std::string_view::npos ? i : text.find_first_not_of("0123456789", i);
  if (end == std::string_view::npos || end == i) return std::nullopt;
  return static_cast<pid_t>(std::strtol(std::string(text.substr(i, end - i)).c_str(), nullptr, 10));
}

void send_kill(int pidfd) {
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

bool ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool watch_sandbox(int bwrap, int init, int starter, EntryWatch* entries, int reason) {
  bool replaced = false;
  bool bwrap_ended = false, init_ended = init < 0, stopped = entries == nullptr, orphaned = starter < 0;
  for (;;) {
    // bwrap ending is not enough when it was killed: its init takes the
    // namespace's processes down before it counts as ended itself.
    if (bwrap_ended && init_ended) return replaced;
    pollfd fds[4];
    nfds_t count = 0;
    auto add = [&](int fd) {
      fds[count] = {fd, POLLIN, 0};
      return static_cast<int>(count++);
    };
    const int at_bwrap = !bwrap_ended ? add(bwrap) : -1;
    const int at_init = !init_ended ? add(init) : -1;
    const int at_entries = !stopped ? add(entries->fd()) : -1;
    const int at_starter = !orphaned ? add(starter) : -1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing can be watched any more: the run ends, tidily.
      end_sandbox(bwrap, init);
      wait_readable(bwrap);
      if (init >= 0) wait_readable(init);
      return replaced;
    }
    auto ready = [&](int at) { return at >= 0 && fds[at].revents != 0; };
    if (ready(at_entries)) {
      if (auto why = entries->changes()) {
        end_sandbox(bwrap, init);
        why->push_back('\n');
        [[maybe_unused]] const ssize_t ignored = ::write(reason, why->data(), why->size());
        stopped = replaced = true;
      }
    }
    if (ready(at_starter)) {
      // Nobody is left to wait for the run or to stop it.
      end_sandbox(bwrap, init);
      orphaned = true;
    }
    if (ready(at_bwrap)) {
      // The run is over when bwrap is. Its init's parent-death signal
      // cannot be counted on to say so: it is lost when bwrap is killed
      // before the init has set it, or once the init has moved to a user
      // namespace of its own.
      bwrap_ended = true;
      send_kill(init);
    }
    if (ready(at_init)) init_ended = true;
  }
}

[[noreturn]] void watch(Holds& holds, int bwrap, int init, int starter, std::optional<EntryWatch>& entries,
                        const ProtectedContent& record, const std::filesystem::path& base, int reason, int report) {
  // Out of the run's process group, which is killed whole on a timeout.
  ::setsid();
  ::signal(SIGTERM, SIG_DFL);
  // A launcher gone before we tell must not cost the tidying up below.
  ::signal(SIGPIPE, SIG_IGN);
  const int told = report != STDERR_FILENO ? report : reason;
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    // The caller reads the run's output until every writer is gone.
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  const bool replaced = watch_sandbox(bwrap, init, starter, entries ? &*entries : nullptr, told);
  if (entries) {
    // Read to the end: a replace that came as the command ended counts, and
    // every lock made meanwhile is known.
    const bool replaced_late = entries->changes_by_now().has_value();
    tell_changes(record, replaced || replaced_late, base, told);
    for (const auto& left : remove_left_locks(entries->locks_seen())) {
      const std::string line = "vesk: sandbox: the command left a lock file that could not be removed: " + left + "\n";
      [[maybe_unused]] const ssize_t ignored = ::write(told, line.data(), line.size());
    }
  }
  holds.release();
  // The launcher waits for this, not for our end: closing the last
  // descriptor of a watch waits out the kernel's mark reaper (milliseconds),
  // which the run need not wait for.
  [[maybe_unused]] const ssize_t ignored = ::write(reason, &kTidiedUp, 1);
  ::close(reason);
  std::_Exit(0);
}

bool pass_on_reason(int reason, int report) {
  char buffer[1024];
  ssize_t n;
  bool tidied = false;
  while ((n = ::read(reason, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n <= 0) continue;
    // Said last, and only then.
    tidied = buffer[n - 1] == kTidiedUp;
    [[maybe_unused]] const ssize_t ignored = ::write(report, buffer, static_cast<std::size_t>(tidied ? n - 1 : n));
  }
  return tidied;
}

}  // namespace vesk::sandbox
