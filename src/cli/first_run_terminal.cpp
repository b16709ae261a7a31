#include "cli/first_run_terminal.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include "cli/terminal_login_ui.hpp"
#include "terminal/signals.hpp"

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

// Echo off on `fd` for as long as it lives. The full screen's guard covers
// it: a signal that ends the process, a crash or std::terminate first puts
// the settings back.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::isatty(fd) != 1 || ::tcgetattr(fd, &saved_) != 0) return;
    engaged_ = true;
    terminal::signals::arm_restore(fd, -1, saved_);
    struct termios quiet = saved_;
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
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    engaged_ = false;
    terminal::signals::disarm_restore();
  }

  int fd_;
  struct termios saved_ {};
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
