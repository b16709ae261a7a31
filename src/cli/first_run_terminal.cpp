#include "cli/first_run_terminal.hpp"

#include <array>
#include <cerrno>
#include <csignal>

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include "cli/terminal_login_ui.hpp"

namespace vesk::cli::first_run {
namespace {

// A sign-in's texts, written through the dialogue's terminal. The terminal
// outlives the sign-in, which runs to its end inside the dialogue.
class TextLoginUi final : public auth_api::LoginUi {
 public:
  explicit TextLoginUi(Terminal& terminal) : terminal_(terminal) {}

  void open_browser(std::string_view url) override {
    terminal_.write(fmt::format("Opening your browser to authenticate:\n  {}\n\n", url));
  }
  void show_device_code(std::string_view user_code, std::string_view verification_url) override {
    terminal_.write(fmt::format("To authenticate, visit:\n  {}\nand enter the code:\n  {}\n\n", verification_url,
                                user_code));
  }
  void notice(std::string_view text) override { terminal_.write(fmt::format("{}\n", text)); }

 private:
  Terminal& terminal_;
};

std::optional<std::string> read_line_from(int fd) {
  std::string line;
  bool read_any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      if (!read_any) return std::nullopt;
      return line;
    }
    read_any = true;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// What a signal handler needs to give the terminal its echo back before the
// signal ends the process. Only one secret is read at a time.
constexpr std::array<int, 4> kFatalSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
struct termios g_saved_settings;
volatile sig_atomic_t g_echo_off_fd = -1;
std::array<struct sigaction, kFatalSignals.size()> g_previous_actions;
std::array<bool, kFatalSignals.size()> g_replaced{};

extern "C" void restore_echo_and_reraise(int signal_number) {
  const int saved_errno = errno;
  if (g_echo_off_fd >= 0) ::tcsetattr(g_echo_off_fd, TCSANOW, &g_saved_settings);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal_number) ::sigaction(signal_number, &g_previous_actions[i], nullptr);
  }
  // Blocked until this handler returns, then delivered with its default
  // action, which ends the process.
  ::raise(signal_number);
  errno = saved_errno;
}

// Echo off on `fd` for as long as it lives. Signals that would end the process
// with their default action first put the settings back.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::isatty(fd) != 1 || ::tcgetattr(fd, &g_saved_settings) != 0) return;
    engaged_ = true;
    g_echo_off_fd = fd;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      struct sigaction current {};
      if (::sigaction(kFatalSignals[i], nullptr, &current) != 0) continue;
      // An ignored signal or one with a handler of its own does not end the
      // process here: leave it alone.
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction ours {};
      ours.sa_handler = restore_echo_and_reraise;
      sigemptyset(&ours.sa_mask);
      g_replaced[i] = ::sigaction(kFatalSignals[i], &ours, &g_previous_actions[i]) == 0;
    }
    struct termios quiet = g_saved_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;  // the line break still shows, so the next text starts on a new line
    active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
    if (!active_) restore();
  }
  ~EchoOff() {
    if (engaged_) restore();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &g_saved_settings);
    engaged_ = false;
    g_echo_off_fd = -1;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      if (g_replaced[i]) ::sigaction(kFatalSignals[i], &g_previous_actions[i], nullptr);
      g_replaced[i] = false;
    }
  }

  int fd_;
  bool engaged_ = false;  // the handlers may be in place
  bool active_ = false;   // echo is off
};

}  // namespace

std::shared_ptr<auth_api::LoginUi> Terminal::login_ui() { return std::make_shared<TextLoginUi>(*this); }

std::shared_ptr<auth_api::LoginUi> StdioTerminal::login_ui() { return std::make_shared<TerminalLoginUi>(); }

void StdioTerminal::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(out_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> StdioTerminal::read_line() { return read_line_from(in_); }

std::optional<std::string> StdioTerminal::read_secret(std::string_view prompt) {
  EchoOff quiet(in_);
  write(prompt);
  return read_line_from(in_);
}

}  // namespace vesk::cli::first_run
