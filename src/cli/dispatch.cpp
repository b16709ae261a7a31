#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include "cli/commands.hpp"
#include "cli/first_run.hpp"
#include "cli/overrides.hpp"
#include "cli/session_setup.hpp"
#include "config/resolve.hpp"
#include "conversation/approvals.hpp"
#include "http-client/curl_library.hpp"
#include "support/clock.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "support/printable.hpp"
#include "workspace/context.hpp"

namespace vesk::cli::commands {
namespace {

// By the alternatives of Command, in order.
constexpr std::array<std::string_view, std::variant_size_v<Command>> kCommandNames = {
    "tui", "resume", "exec", "agent", "login", "logout", "models", "doctor", "mcp", "plugin"};

// No subcommand means the interactive interface; `cli` keeps the global
// options.
Command take_command(Cli& cli) {
  Command command = cli.command ? std::move(*cli.command) : Command(TuiCommand{});
  cli.command.reset();
  return command;
}

// The interactive interface, resume and exec are there to talk to a model.
bool talks_to_a_model(const Command& command) {
  return std::holds_alternative<TuiCommand>(command) || std::holds_alternative<ResumeArgs>(command) ||
         std::holds_alternative<ExecArgs>(command);
}

// Only exec sends its first prompt at once; the interactive interface's first
// prompt comes after a person has typed it, when the early state is stale.
std::shared_ptr<workspace::EarlyEnvironment> early_environment_for(const Command& command, const paths::AbsPath& root,
                                                                   const std::filesystem::path& working_dir) {
  if (!std::holds_alternative<ExecArgs>(command)) return nullptr;
  auto cwd = absolute_dir(working_dir);
  if (!cwd) return nullptr;
  return std::make_shared<workspace::EarlyEnvironment>(root, *cwd, std::make_shared<support::SystemClock>(),
                                                       std::chrono::seconds(2));
}

Result<std::filesystem::path> working_directory(const Cli& cli) {
  if (cli.cwd) return *cli.cwd;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Error::from_io(ec).context("reading the current directory"));
  return cwd;
}

// `approvals` is the interactive interface's: the one-shot commands compose
// without a person to ask. `for_doctor`: the sandbox is probed as the host
// offers it now, not as an earlier run remembered it, and a sandbox that
// cannot be set up is the report's to show rather than the end of the run.
Result<Composed> compose(const config::Config& config, const PlanFlag& plan_flag, bool for_doctor,
                         std::shared_ptr<conversation::Approvals> approvals) {
  PlanSetup plan =
      PlanSetup::for_session(std::filesystem::path(config.layout.home.str()), plan_flag, config.require_plan_approval);
  ComposeSettings settings = ComposeSettings::from(config);
  // Only the interactive interface, the one with a person's approvals, fires loops.
  settings.fires_schedules = approvals != nullptr;
  if (for_doctor && settings.launch.probe_record) settings.launch.probe_record->refresh = true;
  settings.report_only = for_doctor;
  return Composed::build(config, config.providers, settings, std::move(approvals), std::move(plan),
                         config.selection.provider);
}

// The interactive interface reads keys from standard input and draws on
// standard output; without both it could only hang or scribble.
bool on_a_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

// Config::load reports a bad VESK_HOME as a bare path error ("expected an
// absolute path, got x"); name the variable the path came from.
Error load_error(const config::ConfigError& error) {
  Error out = to_error(error);
  if (std::getenv("VESK_HOME") == nullptr) return out;
  auto home = config::vesk_home();
  if (!home && home.error() == error) return std::move(out).context("reading VESK_HOME");
  return out;
}

// A matching `dir` entry must name a provider that exists, unless
// `--provider` chose another.
Result<void> check_directory_override(const config::Config& config, const Composed& composed, const Cli& cli) {
  if (cli.provider || !config.dir_override || !config.dir_override->provider) return {};
  const std::string& named = *config.dir_override->provider;
  if (composed.providers.get(named)) return {};
  return std::unexpected(Error(fmt::format(
      "the directory override for match = \"{}\" names provider `{}`, which is not configured; known routes: {}",
      config.dir_override->match, named, composed.providers.route_list())));
}

// What the doctor can still go by when the configuration cannot be read: the
// built-in defaults of the workspace, composed.
Result<vendor::Defaults> defaults_for_doctor(const paths::AbsPath& root) {
  auto home = config::vesk_home();
  if (!home) return std::unexpected(load_error(home.error()));
  auto config = config::Config::from_layers(config_types::HomeLayout{std::move(*home), root}, {});
  if (!config) return std::unexpected(to_error(config.error()));
  // The sandbox mode is the unread configuration's, so the report leaves the
  // sandbox out and nothing need be probed for it.
  config->sandbox.mode = config_types::SandboxMode::danger_full_access;
  auto composed = compose(*config, std::make_shared<std::atomic<bool>>(false), true, nullptr);
  if (!composed) return std::unexpected(std::move(composed.error()));
  return vendor::Defaults{std::move(*config), std::move(*composed)};
}

// Where the command runs, and the work begun there before the configuration
// is read.
struct StartUp {
  std::filesystem::path working_dir;
  paths::AbsPath root;  // the workspace root, whose configuration is read
  std::shared_ptr<workspace::EarlyEnvironment> early_environment;
};

// Loading and setting up libcurl is the longest step before a model request:
// it starts here, beside the configuration load and composing, instead of
// when composing makes the first HTTP client.
Result<StartUp> start_up(const Cli& cli, const Command& command) {
  auto working_dir = working_directory(cli);
  if (!working_dir) return std::unexpected(std::move(working_dir.error()));
  auto root = lift(config::resolve_workspace_root(working_dir->string()));
  if (!root) return std::unexpected(std::move(root.error()));
  // The git commands behind the first system prompt go first: threads made
  // while libcurl loads wait for the loader, and the first request waits for git.
  auto early_environment = early_environment_for(command, *root, *working_dir);
  if (talks_to_a_model(command)) {
    // The interface's first request waits for a person; its first frame
    // should not wait for the loader.
    if (!std::holds_alternative<ExecArgs>(command)) http_client::hold_curl_preload();
    http_client::preload_curl(http_client::CurlPreload::load_set_up);
  }
  return StartUp{std::move(*working_dir), std::move(*root), std::move(early_environment)};
}

// The doctor is where a person looks when vesk will not start; it reports
// the failure and what it can without the configuration. Any other command
// ends with the failure.
Result<void> without_configuration(const Command& command, const config::ConfigError& error,
                                   const paths::AbsPath& root) {
  if (std::holds_alternative<DoctorCommand>(command)) return doctor(load_error(error), defaults_for_doctor(root));
  return std::unexpected(load_error(error));
}

// What every handler works from, not yet composed.
Invocation invocation_for(const Cli& cli, StartUp start, config::Config config) {
  return Invocation{.options = cli,
                    .working_dir = std::move(start.working_dir),
                    .config = std::move(config),
                    .composed = std::nullopt,
                    .model_given = cli.model.has_value(),
                    .effort_given = cli.reasoning_effort.has_value(),
                    .early_environment = std::move(start.early_environment)};
}

// The interactive commands need a terminal, and the permission requests of
// their session's core go to the person through an approvals table; the
// one-shot commands have none.
Result<std::optional<conversation::ApprovalsPair>> approvals_for(const Command& command) {
  // Resuming a session is interactive too; only listing them is not.
  const auto* resume_args = std::get_if<ResumeArgs>(&command);
  const bool interactive = std::holds_alternative<TuiCommand>(command) || (resume_args && !resume_args->list);
  if (!interactive) return std::nullopt;
  if (!on_a_terminal()) {
    return std::unexpected(Error("the interactive interface needs a terminal; run `vesk exec` for scripts"));
  }
  return conversation::approvals();
}

// The composition the command runs with. The interactive interface's first
// session has the first-run dialogue run over it, and is composed again when
// the dialogue declared a provider; none when the person stopped it. A
// resumed session was set up before, and questions would stand between the
// person and the session they asked for.
Result<std::optional<Composed>> compose_for(Invocation& invocation, const Command& command,
                                            const std::shared_ptr<conversation::Approvals>& approvals) {
  auto plan_flag = std::make_shared<std::atomic<bool>>(invocation.options.plan);
  const bool for_doctor = std::holds_alternative<DoctorCommand>(command);
  auto composed = compose(invocation.config, plan_flag, for_doctor, approvals);
  if (!composed) return std::unexpected(std::move(composed.error()));
  support::startup_trace::mark("composed (first build)");
  if (auto checked = check_directory_override(invocation.config, *composed, invocation.options); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!std::holds_alternative<TuiCommand>(command)) return std::move(*composed);

  support::startup_trace::mark("first_run: start");
  auto outcome = first_run::maybe_run(invocation.config, *composed);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  support::startup_trace::mark("first_run: done");
  if (*outcome == first_run::Outcome::stopped) return std::nullopt;
  if (*outcome == first_run::Outcome::provider_declared) {
    composed = compose(invocation.config, plan_flag, for_doctor, approvals);
    if (!composed) return std::unexpected(std::move(composed.error()));
  }
  return std::move(*composed);
}

// Hands the invocation to the command's handler.
Result<void> dispatch(Invocation& invocation, const Command& command,
                      std::optional<conversation::ApprovalsPair> approvals) {
  return std::visit(support::Overloaded{
                        [&](const TuiCommand&) { return tui(invocation, std::move(*approvals)); },
                        [&](const ResumeArgs& args) { return resume(invocation, args, std::move(approvals)); },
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

}  // namespace

Result<void> move_to(Invocation& invocation, const std::filesystem::path& dir,
                     std::shared_ptr<conversation::Approvals> approvals) {
  auto root = lift(config::resolve_workspace_root(dir.string()));
  if (!root) return std::unexpected(std::move(root.error()));
  // The configuration is that of the workspace root alone.
  if (*root == invocation.config.layout.workspace) {
    invocation.working_dir = dir;
    return {};
  }
  auto config = config::Config::load(root->str());
  if (!config) return std::unexpected(load_error(config.error()));
  if (auto applied = apply_overrides(*config, invocation.options); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  const PlanFlag plan_flag = invocation.composed && invocation.composed->plan_flag
                                 ? invocation.composed->plan_flag
                                 : std::make_shared<std::atomic<bool>>(invocation.options.plan);
  // Each composition runs its own loops and background work.
  invocation.composed.reset();
  auto composed = compose(*config, plan_flag, false, std::move(approvals));
  if (!composed) return std::unexpected(std::move(composed.error()));
  if (auto checked = check_directory_override(*config, *composed, invocation.options); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  invocation.working_dir = dir;
  invocation.config = std::move(*config);
  invocation.composed = std::move(*composed);
  return {};
}

void note_instructions_outside(Invocation& invocation) {
  if (!invocation.composed) return;
  auto cwd = absolute_dir(invocation.working_dir);
  if (!cwd) return;
  const paths::AbsPath& root = invocation.config.layout.workspace;
  for (const auto& file : workspace::instructions_leading_outside(root, *cwd)) {
    const auto relative = file.path.strip_root(root);
    const std::string where = file.leads_to.empty() ? std::string() : " (to " + support::printable(file.leads_to.string()) + ")";
    std::string text = fmt::format("vesk: {} leads outside the project{}; it is not read as instructions",
                                   support::printable(relative ? relative->str() : file.path.str()), where);
    std::fputs((text + "\n").c_str(), stderr);
    invocation.composed->notices.push_back(std::move(text));
  }
  std::fflush(stderr);
}

Result<void> run(Cli cli) {
  const Command command = take_command(cli);
  auto start = start_up(cli, command);
  if (!start) return std::unexpected(std::move(start.error()));
  auto config = config::Config::load(start->root.str());
  if (!config) return without_configuration(command, config.error(), start->root);
  support::startup_trace::mark("config loaded");
  if (auto applied = apply_overrides(*config, cli); !applied) return std::unexpected(std::move(applied.error()));
  support::logging::logger("vesk_cli")
      ->debug("running {} in {}", kCommandNames[command.index()], start->working_dir.string());
  Invocation invocation = invocation_for(cli, std::move(*start), std::move(*config));

  // The editor server composes once per editor session itself.
  if (const auto* transport = std::get_if<AgentTransport>(&command)) return agent(invocation, *transport);
  auto approvals = approvals_for(command);
  if (!approvals) return std::unexpected(std::move(approvals.error()));
  auto composed = compose_for(invocation, command, *approvals ? (*approvals)->approvals : nullptr);
  if (!composed) return std::unexpected(std::move(composed.error()));
  if (!*composed) return {};  // the person stopped the first-run dialogue
  invocation.composed = std::move(**composed);
  // A resumed session says so where it settles on its directory.
  if (talks_to_a_model(command) && !std::holds_alternative<ResumeArgs>(command)) note_instructions_outside(invocation);
  return dispatch(invocation, command, std::move(*approvals));
}

}  // namespace vesk::cli::commands
