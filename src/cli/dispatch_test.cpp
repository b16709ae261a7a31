#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/commands.hpp"

namespace vesk::cli {
namespace {

TEST(Dispatch, EachCommandReachesItsHandler) {
  const std::vector<std::pair<std::optional<Command>, std::string>> cases = {
      {std::nullopt, "the interactive interface is not available in this build"},
      {Command(TuiCommand{}), "the interactive interface is not available in this build"},
      {Command(ResumeArgs{}), "the interactive interface is not available in this build"},
      {Command(ExecArgs{}), "`vesk exec` is not available in this build"},
      {Command(AgentTransport{}), "the editor server (`vesk agent stdio`) is not available in this build"},
      {Command(LoginArgs{}), "`vesk login` is not available in this build"},
      {Command(LogoutCommand{}), "`vesk logout` is not available in this build"},
      {Command(ModelsCommand{}), "`vesk models` is not available in this build"},
      {Command(DoctorCommand{}), "`vesk doctor` is not available in this build"},
      {Command(McpAction(McpList{})), "`vesk mcp` is not available in this build"},
      {Command(PluginAction(PluginList{})), "`vesk plugin` is not available in this build"},
  };
  for (const auto& [command, message] : cases) {
    Cli cli;
    cli.cwd = std::filesystem::path("relative/dir");
    cli.command = command;
    auto result = commands::run(std::move(cli));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().report(), "Error: " + message + "\n");
  }
}

TEST(Dispatch, AnUnreadableCurrentDirectoryIsReportedWithContext) {
  const auto saved = std::filesystem::current_path();
  const auto gone = std::filesystem::temp_directory_path() / ("vesk-dispatch-" + std::to_string(::getpid()));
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
