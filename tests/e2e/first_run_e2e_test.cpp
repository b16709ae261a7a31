// The first-run dialogue as a person meets it: the built `vesk` started with
// no subcommand on a pseudo-terminal in a fresh home, answered by typing into
// the terminal. Checks what the terminal shows (a pasted key is not echoed),
// the files written and the exit status.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using vesk::e2e::kOwnVariables;
using vesk::e2e::mode_of;
using vesk::e2e::read_file;

using ::testing::HasSubstr;
using ::testing::Not;

class FirstRunOnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "user");
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Starts `vesk` with `args` (none: no subcommand) and the terminal as its
  // standard streams.
  void start(const std::vector<std::string>& args = {}) {
    struct winsize size {};
    size.ws_col = 100;
    size.ws_row = 30;
    child_ = ::forkpty(&master_, nullptr, nullptr, &size);
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      for (const char* variable : {"VESK_LOG", "VESK_PROVIDER", "VESK_MODEL", "VESK_REASONING_EFFORT", "VESK_SANDBOX",
                                   "VESK_INSTRUCTIONS", "VESK_MEMORY_DIR", "VESK_STARTUP_TRACE", "XAI_API_KEY",
                                   "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) {
        ::unsetenv(variable);
      }
      ::setenv("HOME", (dir_ / "user").c_str(), 1);
      ::setenv("VESK_HOME", home().c_str(), 1);
      ::setenv("VESK_CREDENTIAL_STORE", "file", 1);
      ::setenv("NO_COLOR", "1", 1);
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(VESK_BINARY)};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(VESK_BINARY, argv.data());
      ::_exit(127);
    }
  }

  // Reads what the terminal shows until `text` has appeared after `from_`;
  // what came before it is no longer searched.
  bool expect(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (auto at = screen_.find(text, from_); at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
        ADD_FAILURE() << "never shown: " << text << "\nscreen:\n" << screen_;
        return false;
      }
    }
  }
  void type(const std::string& text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for the program to end, keeping what it still shows.
  int finish() {
    while (read_some(60000)) {
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    child_ = -1;
    if (WIFSIGNALED(status)) ADD_FAILURE() << "ended by signal " << WTERMSIG(status) << "\nscreen:\n" << screen_;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path home() const { return dir_ / "home"; }

  vesk::test_support::TempDir tmp_{"vesk-first-run-e2e"};
  std::filesystem::path dir_ = tmp_.path();
  pid_t child_ = -1;
  int master_ = -1;
  std::string screen_;
  std::size_t from_ = 0;

 private:
  bool read_some(int timeout_ms) {
    struct pollfd p {master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the program has ended
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
};

TEST_F(FirstRunOnATerminal, APastedKeyIsNotShownAndIsStoredApartFromTheConfiguration) {
  start();
  ASSERT_TRUE(expect("How do you want to authenticate?"));
  ASSERT_TRUE(expect(", default API key]: "));
  type("1\n");
  ASSERT_TRUE(expect("Which endpoint is the key for?"));
  ASSERT_TRUE(expect(", default anthropic]: "));
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(screen_, entry, std::regex(R"(  (\d+)\) OpenRouter \(openrouter\))")));
  type(entry[1].str() + "\n");
  ASSERT_TRUE(expect("API key: "));
  type("sk-or-e2e-hidden\n");
  ASSERT_TRUE(expect("Stored."));
  ASSERT_TRUE(expect("Model: "));
  type("vendor/or-model\n");
  ASSERT_TRUE(expect("Reasoning effort [1-5, default high]: "));
  type("\n");
  ASSERT_TRUE(expect("Using openrouter with vendor/or-model at high effort — change it any time in config.toml."));
  // The declared provider is composed and the interactive interface starts on it.
  ASSERT_TRUE(expect("vendor/or-model"));
  type("\x04");
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(screen_, Not(HasSubstr("sk-or-e2e-hidden")));

  const std::string config = read_file(home() / "config.toml");
  EXPECT_EQ(config,
            "provider = \"openrouter\"\nmodel = \"vendor/or-model\"\nreasoning_effort = \"high\"\n"
            "\n[providers.openrouter]\n"
            "display_name = \"OpenRouter\"\nbase_url = \"https://openrouter.ai/api/v1\"\n"
            "wire = \"chat_completions\"\nenv_key = \"OPENROUTER_API_KEY\"\n");
  EXPECT_EQ(mode_of(home() / "config.toml"), 0600u);
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_THAT(read_file(home() / "credentials.json"), HasSubstr("\"OPENROUTER_API_KEY\": \"sk-or-e2e-hidden\""));
  EXPECT_EQ(mode_of(home() / "credentials.json"), 0600u);
}

TEST_F(FirstRunOnATerminal, TheEndOfInputEndsTheRunQuietlyWithoutASession) {
  start();
  ASSERT_TRUE(expect(", default API key]: "));
  type("\x04");  // end of input
  EXPECT_EQ(finish(), 0);
  EXPECT_THAT(screen_, Not(HasSubstr("Error")));
  EXPECT_FALSE(std::filesystem::exists(home() / "config.toml"));
}

// Resuming continues a session that was set up already; the dialogue is for
// a first session, and would stand between a person and the one they asked for.
TEST_F(FirstRunOnATerminal, ResumeNeverAsksTheFirstRunQuestions) {
  start({"resume", "--last"});
  ASSERT_TRUE(expect("no session to resume under"));
  EXPECT_EQ(finish(), 1);
  EXPECT_THAT(screen_, Not(HasSubstr("How do you want to authenticate?")));
  EXPECT_FALSE(std::filesystem::exists(home() / "config.toml"));
}

}  // namespace
