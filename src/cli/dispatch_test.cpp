#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/commands.hpp"
#include "http-client/curl_library.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::cli {
namespace {

// A home and a project in a temporary directory, with VESK_HOME pointing at
// the home while the test runs.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "project");
    ::setenv("VESK_HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    // As the program's entry does: no libcurl load may outlive the test.
    http_client::settle_curl_preload();
    ::unsetenv("VESK_HOME");
  }
  void write_config(const std::string& text) { std::ofstream(dir_ / "home" / "config.toml") << text; }
  Result<void> run(Cli cli) {
    if (!cli.cwd) cli.cwd = dir_ / "project";
    return commands::run(std::move(cli));
  }

  test_support::TempDir tmp_{"vesk-dispatch"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(Dispatch, CommandsWithoutABodyReachTheirHandler) {
  const std::vector<std::pair<std::optional<Command>, std::string>> cases = {
      // Resuming takes the terminal over; listing does not.
      {Command(ResumeArgs{}), "the interactive interface needs a terminal; run `vesk exec` for scripts"},
      {Command(McpAction(McpGet{"missing"})), "no MCP server named `missing` is configured"},
      {Command(PluginAction(PluginShow{"missing"})), "no plugin named `missing` is installed"},
  };
  for (const auto& [command, message] : cases) {
    Cli cli;
    cli.command = command;
    auto result = run(std::move(cli));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().report(), "Error: " + message + "\n");
  }
}

TEST_F(Dispatch, OptionsWithTheirSubsystemAreNotRefused) {
  // Plan mode and a memory directory reach the command, which answers itself.
  Cli cli;
  cli.plan = true;
  cli.memory_dir = "notes";
  cli.command = Command(McpAction(McpGet{"missing"}));
  auto result = run(std::move(cli));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().report(), "Error: no MCP server named `missing` is configured\n");
}

TEST_F(Dispatch, ARelativeVeskHomeIsReportedUnderTheVariablesName) {
  ::setenv("VESK_HOME", "relhome", 1);
  Cli cli;
  cli.command = Command(McpAction(McpGet{"missing"}));
  auto result = run(std::move(cli));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().report(),
            "Error: reading VESK_HOME\n\nCaused by:\n    expected an absolute path, got relhome\n");

  // The doctor prints the same failure in its report instead of failing.
  Cli doctor;
  doctor.command = Command(DoctorCommand{});
  EXPECT_TRUE(run(std::move(doctor)).has_value());
}

TEST_F(Dispatch, ADirectoryOverrideNamingAnUnknownProviderStopsAllButTheEditorServer) {
  write_config("[[dir]]\nmatch = \"" + (dir_ / "project").string() + "\"\nprovider = \"nowhere\"\n");
  Cli cli;
  cli.command = Command(McpAction(McpGet{"missing"}));
  auto result = run(cli);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "the directory override for match = \"" + (dir_ / "project").string() +
                "\" names provider `nowhere`, which is not configured; known routes: anthropic, codex, ollama, zozi");

  // --provider takes the override's place.
  cli.provider = "ollama";
  EXPECT_EQ(run(cli).error().message(), "no MCP server named `missing` is configured");
  // The editor server serves standard input and output, so it is driven end
  // to end instead (AcpE2e.ADirectoryOverrideDoesNotStopTheEditorServer).
}

TEST_F(Dispatch, AnUnreadableCurrentDirectoryIsReportedWithContext) {
  const auto saved = std::filesystem::current_path();
  const auto gone = dir_ / "gone";
  std::filesystem::create_directory(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  auto result = commands::run(Cli{});
  std::filesystem::current_path(saved);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().report(),
            "Error: reading the current directory\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace vesk::cli
