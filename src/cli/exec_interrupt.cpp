#include "cli/exec_interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "mcp/server_groups.hpp"
#include "support/thread_start.hpp"

namespace vesk::cli::exec_interrupt {
namespace {

// Written by the handler, read by the watcher thread: the handler may only
// make async-signal-safe calls, so the cancel itself happens on the thread.
int wake_write = -1;
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_interrupt(int) {
  const int saved = errno;
  if (interrupts.fetch_add(1) == 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_write, &byte, 1);
    errno = saved;
    return;
  }
  // The second interrupt: the first may not have ended the turn (a tool or a
  // write that does not answer to the cancel), so end now with the default
  // effect. The signal stays blocked until this handler returns.
  // Nothing runs destructors after this, so the MCP servers' process groups
  // are ended here or they would outlive vesk.
  mcp::kill_attached_groups();
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
  errno = saved;
}

void write_notice() {
  constexpr std::string_view kNotice = "\ncancelling\u2026\n";
  (void)std::fwrite(kNotice.data(), 1, kNotice.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

bool watch(std::function<void()> cancel) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  wake_write = fds[1];

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  auto waiter = support::start_thread("vesk-interrupt", [read_end = fds[0], cancel = std::move(cancel)] {
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(read_end, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return;
    write_notice();
    cancel();
  });
  if (!waiter) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  waiter->detach();
  // The thread waits first, so no interrupt can find the handler without it.
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    ::close(fds[1]);  // the thread reads the end of the pipe and ends
    return false;
  }
  return true;
}

}  // namespace vesk::cli::exec_interrupt
