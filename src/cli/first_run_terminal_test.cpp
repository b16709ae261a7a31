#include "cli/first_run_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace vesk::cli::first_run {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::eventually;

// A pseudo-terminal in canonical mode with echo on; the terminal under test
// reads and writes the slave side, the test types into the master side.
class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    struct termios settings {};
    ASSERT_EQ(::tcgetattr(slave_, &settings), 0);
    settings.c_lflag |= ECHO | ICANON | ISIG;
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &settings), 0);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  bool echo_on() const {
    struct termios settings {};
    return ::tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }
  // Generous: the reader may be slow to start on a loaded machine.
  static constexpr std::chrono::seconds kPatience{30};
  void type(std::string_view text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Everything the terminal has shown so far.
  std::string shown() const {
    std::string out;
    struct pollfd p {master_, POLLIN, 0};
    while (::poll(&p, 1, 200) == 1 && (p.revents & POLLIN) != 0) {
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(Pty, ALineIsEchoedButASecretIsNot) {
  StdioTerminal terminal(slave_, slave_);

  std::optional<std::string> line;
  std::thread plain([&] { line = terminal.read_line(); });
  type("plain words\n");
  plain.join();
  EXPECT_EQ(line, "plain words");
  EXPECT_THAT(shown(), HasSubstr("plain words"));  // the terminal does echo

  // A key pasted the moment its prompt shows is not echoed: echo is already
  // off when the prompt appears.
  std::optional<std::string> secret;
  std::thread hidden([&] { secret = terminal.read_secret("API key: "); });
  std::string prompt;
  ASSERT_TRUE(eventually([&] {
    prompt += shown();
    return prompt.find("API key: ") != std::string::npos;
  }, kPatience));
  EXPECT_FALSE(echo_on());
  type("sk-very-secret\n");
  hidden.join();
  EXPECT_EQ(secret, "sk-very-secret");
  const std::string after_secret = shown();
  EXPECT_THAT(after_secret, Not(HasSubstr("sk-very-secret")));
  EXPECT_THAT(after_secret, HasSubstr("\n"));  // the line break still moves the cursor on
  EXPECT_TRUE(echo_on());
}

TEST_F(Pty, EchoComesBackAtTheEndOfInput) {
  StdioTerminal terminal(slave_, slave_);
  std::optional<std::string> secret = "not read";
  std::thread hidden([&] { secret = terminal.read_secret("API key: "); });
  ASSERT_TRUE(eventually([&] { return !echo_on(); }, kPatience));
  type("\x04");  // end of file at the start of a line
  hidden.join();
  EXPECT_EQ(secret, std::nullopt);
  EXPECT_TRUE(echo_on());
}

TEST_F(Pty, EchoComesBackWhenASignalOrACrashEndsTheProcess) {
  for (int signal_number : {SIGINT, SIGTERM, SIGABRT}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StdioTerminal terminal(slave_, slave_);
      (void)terminal.read_secret("API key: ");
      ::_exit(0);
    }
    ASSERT_TRUE(eventually([&] { return !echo_on(); }, kPatience));
    ASSERT_EQ(::kill(child, signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << signal_number;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_TRUE(echo_on()) << signal_number;
  }
}

}  // namespace
}  // namespace vesk::cli::first_run
