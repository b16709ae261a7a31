#include "cli/exec_interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "mcp/server_groups.hpp"
#include "support/thread_start.hpp"

namespace vesk::cli::exec_interrupt {
namespace {

constexpr std::array kSignals = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler, read by the watcher thread: the handler may only
// make async-signal-safe calls, so the cancel itself happens on the thread.
int wake_write = -1;
std::atomic<int> caught{0};
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int signal) {
  const int saved = errno;
  if (caught.fetch_add(1) == 0) {
    first_signal.store(signal);
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_write, &byte, 1);
    errno = saved;
    return;
  }
  // The second signal: the first may not have ended the turn (a tool or a
  // write that does not answer to the cancel), so end now with the default
  // effect. The signal stays blocked until this handler returns.
  // Nothing runs destructors after this, so the MCP servers' process groups
  // are ended here or they would outlive vesk.
  mcp::kill_attached_groups();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  errno = saved;
}

void write_notice() {
  constexpr std::string_view kNotice = "\ncancelling\u2026\n";
  (void)std::fwrite(kNotice.data(), 1, kNotice.size(), stderr);
  (void)std::fflush(stderr);
}

// A hang-up ignored when vesk started stays ignored: whoever started it
// (nohup) asked for the run to outlive the terminal.
bool left_alone(int signal) {
  struct sigaction current {};
  return signal == SIGHUP && ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool install_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  // One handler at a time, so the count and the first signal agree.
  for (int signal : kSignals) ::sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (left_alone(kSignals[i])) continue;
    if (::sigaction(kSignals[i], &action, nullptr) == 0) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (!left_alone(kSignals[j])) ::signal(kSignals[j], SIG_DFL);
    }
    return false;
  }
  return true;
}

}  // namespace

bool watch(std::function<void()> cancel) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  wake_write = fds[1];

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
  // The thread waits first, so no signal can find the handler without it.
  if (!install_handlers()) {
    ::close(fds[1]);  // the thread reads the end of the pipe and ends
    return false;
  }
  return true;
}

int exit_status(int status) {
  const int signal = first_signal.load();
  return signal == SIGTERM || signal == SIGHUP ? 128 + signal : status;
}

}  // namespace vesk::cli::exec_interrupt
