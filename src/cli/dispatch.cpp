#include <array>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <spdlog/logger.h>

#include "cli/commands.hpp"
#include "support/logging.hpp"

namespace vesk::cli::commands {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// By the alternatives of Command, in order.
constexpr std::array<std::string_view, std::variant_size_v<Command>> kCommandNames = {
    "tui", "resume", "exec", "agent", "login", "logout", "models", "doctor", "mcp", "plugin"};

Result<std::filesystem::path> working_directory(const Cli& cli) {
  if (cli.cwd) return *cli.cwd;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Error::from_io(ec).context("reading the current directory"));
  return cwd;
}

}  // namespace

Result<void> run(Cli cli) {
  auto working_dir = working_directory(cli);
  if (!working_dir) return std::unexpected(std::move(working_dir.error()));

  // No subcommand means the interactive interface.
  Command command = cli.command ? std::move(*cli.command) : Command(TuiCommand{});
  cli.command.reset();
  support::logging::logger("vesk_cli")
      ->debug("running {} in {}", kCommandNames[command.index()], working_dir->string());
  const Invocation invocation{std::move(cli), std::move(*working_dir)};

  return std::visit(Overloaded{
                        [&](const TuiCommand&) { return tui(invocation); },
                        [&](const ResumeArgs& args) { return resume(invocation, args); },
                        [&](const ExecArgs& args) { return exec(invocation, args); },
                        [&](const AgentTransport& transport) { return agent(invocation, transport); },
                        [&](const LoginArgs& args) { return login(invocation, args); },
                        [&](const LogoutCommand& c) { return logout(invocation, c.args); },
                        [&](const ModelsCommand& c) { return models(invocation, c.args); },
                        [&](const DoctorCommand&) { return doctor(invocation); },
                        [&](const McpAction& action) { return mcp(invocation, action); },
                        [&](const PluginAction& action) { return plugin(invocation, action); },
                    },
                    command);
}

}  // namespace vesk::cli::commands
