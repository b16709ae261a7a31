// The dispatcher `commands::run` and the subcommand handlers it hands over to.
//
// `run` takes the parsed command line, settles the working directory and calls
// exactly one handler; its result is the program's (the entry prints an error
// and exits 1). Each handler is declared here and defined in its own file
// under cli/.
#pragma once

#include <filesystem>

#include "cli/cli.hpp"
#include "cli/composed.hpp"
#include "cli/error.hpp"
#include "cli/vendor_commands.hpp"
#include "config/config.hpp"
#include "conversation/approvals.hpp"
#include "workspace/early_environment.hpp"

namespace vesk::cli::commands {

// What every handler works from.
struct Invocation {
  Cli options;                        // the global options; `command` is moved out
  std::filesystem::path working_dir;  // `--cwd` as given (not resolved), else the current directory
  config::Config config;              // merged, with the command-line overrides applied
  std::optional<Composed> composed;   // every command but `agent`
  bool model_given = false;           // `--model` / VESK_MODEL
  bool effort_given = false;          // `--reasoning-effort` / VESK_REASONING_EFFORT
  // The work tree's git state for the first system prompt, begun before
  // anything else (exec only).
  std::shared_ptr<workspace::EarlyEnvironment> early_environment;
};

Result<void> run(Cli cli);

// Makes `invocation` what `vesk -C dir` would have made with the same
// options: the configuration of dir's workspace root with the overrides of
// the command line, composed afresh with `approvals` (none for the one-shot
// commands). Nothing changes but the working directory when dir lies in
// the same workspace. The old composition is let go first, so two never run
// side by side.
Result<void> move_to(Invocation& invocation, const std::filesystem::path& dir,
                     std::shared_ptr<conversation::Approvals> approvals);

// Says, on standard error and among the composition's start-up notices, which
// instruction files of the working directory lead outside the project and so
// are left out of the system prompt.
void note_instructions_outside(Invocation& invocation);

// The handlers, one per subcommand (`tui` also runs when none is given; its
// `approvals` are the table the composition's reviewers ask).
Result<void> tui(const Invocation& invocation, conversation::ApprovalsPair approvals);
// `approvals` as for `tui`; none for `--list`.
// A session resumed from another directory moves `invocation` to its own.
Result<void> resume(Invocation& invocation, const ResumeArgs& args,
                    std::optional<conversation::ApprovalsPair> approvals);
Result<void> exec(const Invocation& invocation, const ExecArgs& args);
Result<void> agent(const Invocation& invocation, const AgentTransport& transport);
Result<void> login(const Invocation& invocation, const LoginArgs& args);
Result<void> logout(const Invocation& invocation, const VendorArgs& args);
Result<void> models(const Invocation& invocation, const VendorArgs& args);
Result<void> doctor(const Invocation& invocation);
// `doctor` when the configuration cannot be read: the failure, then what the
// built-in defaults, composed, still show; their own failure when even they
// cannot be composed.
Result<void> doctor(const Error& config_failure, const Result<vendor::Defaults>& defaults);
Result<void> mcp(const Invocation& invocation, const McpAction& action);
Result<void> plugin(const Invocation& invocation, const PluginAction& action);

}  // namespace vesk::cli::commands
