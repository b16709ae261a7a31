// The interactive session's test bed: a home whose configuration points at
// the scripted vendor server (a chat-completions route "x" with the model
// "test-model"), a project directory, and the built `vesk` started on a
// pseudo-terminal there, its screen read through a terminal emulator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::e2e {

class InteractiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(dir_ / "user");
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\n"
                                         << "model = \"test-model\"\n"
                                         << "approval_policy = \"on_request\"\n"
                                         << "sandbox_mode = \"danger_full_access\"\n"
                                         << "\n[providers.x]\n"
                                         << "base_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }
  void TearDown() override {
    vesk_.reset();
  }

  // `vesk` with `args`, and `env` added to the test's own environment, started
  // in `cwd` (the project when empty).
  void launch(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
              const std::filesystem::path& cwd = {}) {
    vesk_.reset();
    test_support::PtyOptions options;
    options.argv = wrapper_;
    options.argv.emplace_back(VESK_BINARY);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd.empty() ? project_ : cwd;
    options.env_remove = kOwnVariables;
    options.env_set = {{"HOME", (dir_ / "user").string()},
                       {"VESK_HOME", home_.string()},
                       {"VESK_CREDENTIAL_STORE", "file"},
                       {"TERM", "xterm-256color"}};
    options.env_set.insert(options.env_set.end(), env.begin(), env.end());
    options.columns = columns_;
    options.rows = rows_;
    options.status_answers = status_answers_;
    vesk_.emplace(std::move(options));
    ASSERT_TRUE(vesk_->started());
  }
  void expect_on_screen(const std::string& text) {
    EXPECT_TRUE(vesk_->wait_for_text(text)) << "never shown: " << text << "\n" << vesk_->screen_text();
  }
  // The wait status once it ended; none after the deadline.
  std::optional<int> ended() {
    auto status = vesk_->wait_exit();
    if (!status) ADD_FAILURE() << "vesk did not end\n" << vesk_->screen_text();
    return status;
  }

  test_support::ScriptedServer server_;
  test_support::TempDir tmp_{"vesk-interactive-e2e"};
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path home_;
  std::filesystem::path project_;
  std::optional<test_support::PtySession> vesk_;
  // Words that run the binary, such as a mount namespace; none by default.
  std::vector<std::string> wrapper_;
  // The terminal's size for the next launch.
  std::uint16_t columns_ = 100;
  std::uint16_t rows_ = 30;
  // How the terminal answers vesk's status queries: at once by default.
  test_support::StatusAnswers status_answers_ = test_support::answer_at_once;
};

}  // namespace vesk::e2e
