/*
 * Keeps the process-wide signal handlers and the state they read. arm_restore records the terminal
 * fds and saved settings, then hooks crash signals, end signals and std::terminate so that
 * restore_now writes the teardown sequences and puts the settings back before the signal's
 * previous action runs; disarm_restore puts the previous handlers back. open_pipe makes a
 * non-blocking pipe whose write end the handlers use to report each signal number as one byte, and
 * close_pipe removes those handlers before closing both ends. The first end signal while a pipe is
 * open only goes to the pipe; a later one, or one with no pipe, restores and passes the signal on.
 */
#include "terminal/signals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "terminal/modes.hpp"

namespace vesk::terminal::signals {
namespace {

constexpr std::array<int, 5> kCrashSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::array<int, 4> kEndSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals that are only reported through the pipe; their handler never restores the terminal or
// passes the signal on.
constexpr std::array<int, 3> kPipeSignals = {SIGWINCH, SIGTSTP, SIGCONT};

// Read by the handlers: plain values set before the handlers go in.
volatile sig_atomic_t g_armed = 0;
int g_input_fd = -1;
int g_output_fd = -1;
struct termios g_saved {};
// sig_atomic_t because on_end and notify read it inside a handler; -1 means no pipe is open.
volatile sig_atomic_t g_pipe_write = -1;
int g_pipe_read = -1;
// Set by the first end signal that goes to the pipe, so a second one takes the restore-and-pass-on
// branch of on_end; reset by arm_restore and open_pipe.
volatile sig_atomic_t g_end_requests = 0;
std::terminate_handler g_previous_terminate = nullptr;
bool g_restore_installed = false;

// The action that was in place before install replaced one signal; replaced stays false when the
// signal was skipped or sigaction failed, so uninstall and previous_of leave that slot alone.
struct Installed {
  struct sigaction previous {};
  bool replaced = false;
};
std::array<Installed, kCrashSignals.size()> g_crash;
std::array<Installed, kEndSignals.size()> g_end;
std::array<Installed, kPipeSignals.size()> g_pipe;

template <std::size_t N>
const struct sigaction* previous_of(int signal_number, const std::array<int, N>& numbers,
                                    const std::array<Installed, N>& installed) {
  for (std::size_t i = 0; i < N; ++i) {
    if (numbers[i] == signal_number && installed[i].replaced) return &installed[i].previous;
  }
  return nullptr;
}

// Puts back what handled the signal before us (the default action, or a
// sanitizer's report) and sends the signal again; it is delivered as soon as
// the running handler returns.
void pass_on(int signal_number) {
  const struct sigaction* previous = previous_of(signal_number, kCrashSignals, g_crash);
  if (previous == nullptr) previous = previous_of(signal_number, kEndSignals, g_end);
  // With no saved action the default action is used, so a crash signal still ends the process.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, previous != nullptr ? previous : &fallback, nullptr);
  ::raise(signal_number);
}

void notify(int signal_number) {
  const int fd = g_pipe_write;
  if (fd < 0) return;
  // The pipe's reader gets the signal number as this single byte; the write's result is not
  // checked, so a write that fails, such as on a full non-blocking pipe, loses that byte.
  const char byte = static_cast<char>(signal_number);
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

extern "C" void on_crash(int signal_number) {
  // errno is put back so the interrupted code does not see a value left by write, sigaction or
  // tcsetattr inside the handler.
  const int saved_errno = errno;
  restore_now();
  pass_on(signal_number);
  errno = saved_errno;
}

extern "C" void on_end(int signal_number) {
  const int saved_errno = errno;
  // Example: a first SIGINT with a pipe open writes one byte and sets g_end_requests; a second
  // SIGINT finds it at 1, restores the terminal and re-raises with the previous action.
  if (g_pipe_write >= 0 && g_end_requests == 0) {
    g_end_requests = 1;
    notify(signal_number);
  } else {
    restore_now();
    pass_on(signal_number);
  }
  errno = saved_errno;
}

extern "C" void on_pipe_signal(int signal_number) {
  const int saved_errno = errno;
  notify(signal_number);
  errno = saved_errno;
}

// Restores, then chains to the terminate handler that was there before arm_restore; abort still
// ends the process when that handler returns or there was none.
void on_terminate() {
  restore_now();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

template <std::size_t N>
void install(const std::array<int, N>& numbers, std::array<Installed, N>& installed, void (*handler)(int),
             bool keep_ignored) {
  for (std::size_t i = 0; i < N; ++i) {
    struct sigaction current {};
    if (::sigaction(numbers[i], nullptr, &current) != 0) continue;
    // A signal the user chose to ignore (nohup) stays ignored.
    if (keep_ignored && (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction ours {};
    ours.sa_handler = handler;
    sigemptyset(&ours.sa_mask);
    // SA_RESTART resumes a system call the handler interrupted instead of letting it fail with
    // EINTR.
    ours.sa_flags = SA_RESTART;
    // previous is only filled when this call succeeds, and replaced records that, so uninstall and
    // pass_on put back exactly what was there.
    installed[i].replaced = ::sigaction(numbers[i], &ours, &installed[i].previous) == 0;
  }
}

template <std::size_t N>
void uninstall(const std::array<int, N>& numbers, std::array<Installed, N>& installed) {
  for (std::size_t i = 0; i < N; ++i) {
    if (installed[i].replaced) ::sigaction(numbers[i], &installed[i].previous, nullptr);
    installed[i].replaced = false;
  }
}

}  // namespace

void restore_now() {
  if (g_armed == 0) return;
  // Cleared before any work, so a second signal during the restore, or a later call, does nothing:
  // the restore runs at most once per arm.
  g_armed = 0;
  // With no output fd there are no teardown bytes; only the terminal settings are put back.
  std::string_view bytes = g_output_fd >= 0 ? modes::kTeardown : std::string_view();
  while (!bytes.empty()) {
    const ssize_t n = ::write(g_output_fd, bytes.data(), bytes.size());
    // An interrupted write is retried and a partial write continues after the bytes already
    // written; any other failure, or a write of zero bytes, drops the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::tcsetattr(g_input_fd, TCSANOW, &g_saved);
}

void arm_restore(int input_fd, int output_fd, const struct termios& saved) {
  // Any earlier session's handlers are put back first, so the saved actions are always those in
  // place before this module, never its own handlers.
  disarm_restore();
  g_input_fd = input_fd;
  g_output_fd = output_fd;
  g_saved = saved;
  g_end_requests = 0;
  g_armed = 1;
  // Crash handlers replace even an ignored action; end handlers leave a signal the user ignored as
  // it is.
  install(kCrashSignals, g_crash, on_crash, false);
  install(kEndSignals, g_end, on_end, true);
  g_previous_terminate = std::set_terminate(on_terminate);
  g_restore_installed = true;
}

void disarm_restore() {
  g_armed = 0;
  if (!g_restore_installed) return;
  g_restore_installed = false;
  uninstall(kCrashSignals, g_crash);
  uninstall(kEndSignals, g_end);
  std::set_terminate(g_previous_terminate);
  g_previous_terminate = nullptr;
}

int open_pipe() {
  close_pipe();
  int fds[2];
  // Non-blocking, so a handler never waits on a full pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_pipe_read = fds[0];
  g_pipe_write = fds[1];
  g_end_requests = 0;
  install(kPipeSignals, g_pipe, on_pipe_signal, false);
  return g_pipe_read;
}

void close_pipe() {
  if (g_pipe_read < 0) return;
  uninstall(kPipeSignals, g_pipe);
  // g_pipe_write becomes -1 before the close, so a handler that runs in between sees no pipe and
  // does not write to a closed or reused fd.
  const int write_end = g_pipe_write;
  g_pipe_write = -1;
  ::close(write_end);
  ::close(g_pipe_read);
  g_pipe_read = -1;
}

}  // namespace vesk::terminal::signals
