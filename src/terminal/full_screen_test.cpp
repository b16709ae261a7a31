#include "terminal/full_screen.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "support/unique_fd.hpp"
#include "terminal/event_source.hpp"
#include "terminal/modes.hpp"
#include "terminal/test_vterm.hpp"

namespace vesk::terminal {
namespace full_screen_test {

using support::UniqueFd;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitizerReportsFaults = true;
#else
constexpr bool kSanitizerReportsFaults = false;
#endif

const std::string kSetUp = std::string(modes::kAlternateScreenOn) + std::string(modes::kBracketedPasteOn) +
                           std::string(modes::kMouseOn) + std::string(modes::kAlternateScrollOn);

bool same_settings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// A child process whose standard streams are the slave side of a new
// pseudo-terminal of 80x24; the test reads what it writes from the master.
struct PtyChild {
  pid_t pid = -1;
  UniqueFd master;
  struct termios original {};
  std::string output;

  // Reads until `marker` shows up or the child closes the terminal.
  bool read_until(std::string_view marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.find(marker) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      char buf[4096];
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // EIO: every slave descriptor is closed
      output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void read_to_end() { read_until(std::string_view("\0never\0", 7)); }
  int wait() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
};

PtyChild start_in_pty(const std::function<void()>& body) {
  PtyChild child;
  int master = -1;
  int slave = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return child;
  child.master = UniqueFd(master);
  ::tcgetattr(slave, &child.original);
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(master);
    if (::login_tty(slave) != 0) ::_exit(120);
    body();
    ::_exit(0);
  }
  ::close(slave);
  return child;
}

// Enters the full screen, draws "ready", waits for one byte from the
// terminal, then leaves the way `ending` says.
void enter_then(const std::function<void(Screen&)>& ending) {
  auto screen = enter();
  if (!screen) ::_exit(121);
  screen->frame().set_text({0, 0}, "ready", {});
  if (!screen->present(std::nullopt)) ::_exit(122);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
  ending(*screen);
}

struct ExitPath {
  const char* name;
  std::function<void(Screen&)> ending;
  int signal_number;  // 0: a normal exit with status 0
};

void PrintTo(const ExitPath& p, std::ostream* os) { *os << p.name; }

class ExitPaths : public ::testing::TestWithParam<ExitPath> {};

// Whichever way the process ends, the terminal gets its settings back, the
// main screen, the cursor, and mouse reporting and bracketed paste off; a
// signal death keeps its signal.
TEST_P(ExitPaths, GiveTheTerminalBack) {
  PtyChild child = start_in_pty([ending = GetParam().ending] { enter_then(ending); });
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.read_until("ready")) << child.output;

  struct termios during {};
  ASSERT_EQ(::tcgetattr(child.master.get(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(during.c_cc[VMIN], 1);
  EXPECT_TRUE(child.output.starts_with(kSetUp));

  ASSERT_EQ(::write(child.master.get(), "x", 1), 1);
  child.read_to_end();
  const int status = child.wait();
  if (GetParam().signal_number == 0) {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else if (kSanitizerReportsFaults && (GetParam().signal_number == SIGSEGV || GetParam().signal_number == SIGFPE)) {
    // The crash is passed on to the sanitizer's own handler, which reports
    // it and exits, or aborts when told to (abort_on_error); the terminal
    // must be back all the same.
    const bool reported = (WIFEXITED(status) && WEXITSTATUS(status) != 0) ||
                          (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    ASSERT_TRUE(reported) << status;
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal_number);
  }

  struct termios after {};
  ASSERT_EQ(::tcgetattr(child.master.get(), &after), 0);
  EXPECT_TRUE(same_settings(after, child.original));
  const std::size_t entered = child.output.rfind(modes::kAlternateScreenOn);
  ASSERT_NE(entered, std::string::npos);
  EXPECT_NE(child.output.find(modes::kTeardown, entered), std::string::npos) << child.output;

  testing::VtermScreen vt({80, 24});
  vt.feed(child.output);
  EXPECT_FALSE(vt.alternate_screen());
  EXPECT_TRUE(vt.cursor_visible());
}

const ExitPath kExitPaths[] = {
    {"leave", [](Screen& s) { (void)leave(s); }, 0},
    {"leave_after_hiding_the_cursor",
     [](Screen& s) {
       (void)s.present(std::nullopt);
       (void)leave(s);
     },
     0},
    {"sigterm", [](Screen&) { ::raise(SIGTERM); }, SIGTERM},
    {"sighup", [](Screen&) { ::raise(SIGHUP); }, SIGHUP},
    {"sigint", [](Screen&) { ::raise(SIGINT); }, SIGINT},
    {"sigquit", [](Screen&) { ::raise(SIGQUIT); }, SIGQUIT},
    // With the event stream open the first request is an event for the loop;
    // the second one ends the process.
    {"second_sigterm_with_event_stream",
     [](Screen&) {
       EventSource source;
       auto events = source.take_events();
       ::raise(SIGTERM);
       if (!events.recv()) ::_exit(123);
       ::raise(SIGTERM);
       ::_exit(124);
     },
     SIGTERM},
    {"sigsegv", [](Screen&) { ::raise(SIGSEGV); }, SIGSEGV},
    {"sigfpe", [](Screen&) { ::raise(SIGFPE); }, SIGFPE},
    {"abort", [](Screen&) { std::abort(); }, SIGABRT},
    {"terminate", [](Screen&) { std::terminate(); }, SIGABRT},
};

INSTANTIATE_TEST_SUITE_P(FullScreen, ExitPaths, ::testing::ValuesIn(kExitPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop request gives the terminal back and takes it again afterwards,
// painting the whole screen anew. (The child's process group has no shell
// above it, so the stop itself is discarded, as it is for any orphaned
// process group; the terminal must come back all the same.)
TEST(FullScreen, SuspendGivesTheTerminalBackAndTakesItAgain) {
  PtyChild child = start_in_pty([] {
    enter_then([](Screen& s) {
      if (!suspend(s, Tty{}, true)) ::_exit(125);
      s.frame().set_text({0, 0}, "ready", {});
      if (!s.present(std::nullopt)) ::_exit(126);
      (void)leave(s);
    });
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.read_until("ready")) << child.output;
  ASSERT_EQ(::write(child.master.get(), "x", 1), 1);
  child.read_to_end();
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string teardown(modes::kTeardown);
  const std::size_t left = child.output.find(teardown);
  ASSERT_NE(left, std::string::npos);
  const std::size_t back = child.output.find(kSetUp, left);
  ASSERT_NE(back, std::string::npos) << child.output;
  // The repaint after coming back clears the screen and draws every cell.
  EXPECT_NE(child.output.find("\x1b[2J", back), std::string::npos);
  EXPECT_NE(child.output.find("ready", back), std::string::npos);
  EXPECT_TRUE(child.output.ends_with(teardown));
}

// A set-up that fails part way (here the size query, on an output that is
// not a terminal) undoes what it switched on, in reverse order, and puts
// the settings back.
TEST(FullScreen, FailingSetUpUndoesItsSteps) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd master_fd(master);
  UniqueFd slave_fd(slave);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  struct termios before {};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);

  auto screen = enter(Tty{.input = slave, .output = write_end.get()});
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().kind, TerminalError::Kind::not_a_terminal);

  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(same_settings(after, before));
  write_end.reset();
  std::string written;
  char buf[1024];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(written, kSetUp + std::string(modes::kAlternateScrollOff) + std::string(modes::kMouseOff) +
                         std::string(modes::kBracketedPasteOff) + std::string(modes::kAlternateScreenOff));
}

TEST(FullScreen, MouseCaptureSwitches) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  ASSERT_TRUE(set_mouse_capture(write_end.get(), true));
  ASSERT_TRUE(set_mouse_capture(write_end.get(), false));
  write_end.reset();
  std::string written;
  char buf[1024];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(written, std::string(modes::kMouseOn) + std::string(modes::kMouseOffReversed) +
                         std::string(modes::kMouseOff));
}

TEST(FullScreen, LeaveReportsTheFirstFailureAfterTryingEveryStep) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd master_fd(master);
  UniqueFd slave_fd(slave);
  struct termios before {};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(raw_mode_on(slave));
  Screen screen(std::make_shared<MemoryBackend>(Size{10, 2}), Size{10, 2});
  // Writes fail (a closed descriptor), yet the settings still come back.
  auto left = leave(screen, Tty{.input = slave, .output = 999});
  ASSERT_FALSE(left);
  EXPECT_NE(left.error().message.find("could not write to the terminal"), std::string::npos) << left.error().message;
  struct termios after {};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(same_settings(after, before));
}

}  // namespace full_screen_test
}  // namespace vesk::terminal
