// Composed: the services of one run wired together — credential store,
// vendor sign-ins, model providers, the sandbox switch and the frozen
// extension registry — built once by the dispatcher (twice when the first-run
// dialogue declared a provider) and handed by value to the front ends.
//
// The plugin set comes first (its untrusted programs withheld, with a notice on
// standard error, kept in `notices` for the interface). Contributors come from
// the installers in the order the core later consults them: built-in tools,
// web search, plan mode, subagents, task tools, memory, the skills index,
// plugin hooks, guardian, then the front end's approvals.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth-api/auth_provider.hpp"
#include "cli/error.hpp"
#include "config/config.hpp"
#include "credentials/credential_store.hpp"
#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "plugin/resolve.hpp"
#include "provider-api/registry.hpp"
#include "sandbox/placement.hpp"
#include "sandbox/sandbox.hpp"
#include "schedule/handle.hpp"
#include "subagent/host.hpp"
#include "tasks/commands.hpp"

namespace vesk::plan {
class PlanMode;
}

namespace vesk::mcp {
class McpTools;
}

namespace vesk::cli {

using PlanFlag = std::shared_ptr<std::atomic<bool>>;

// Where plan files live and how plan mode behaves in this session.
struct PlanSetup {
  std::filesystem::path plans;  // each session's plan is <plans>/<session id>/plan.md
  PlanFlag active;
  bool require_approval = false;

  static PlanSetup for_session(const std::filesystem::path& home, PlanFlag active, bool require_approval);
};

// The configuration sections the build reads, lent by the caller.
struct ComposeSettings {
  config_types::MemoryConfig memory;
  config_types::SkillSelection skills;
  config_types::GuardianReviewConfig guardian;
  config_types::ModelSelection session;
  config_types::SandboxPolicy sandbox;
  config_types::PluginLimits plugins;
  std::uint64_t catalog_ttl_seconds = 0;
  config_types::SubagentLimits subagents;
  config_types::BackgroundLimits background;
  bool client_only_mcp = false;
  // Whether the front end fires scheduled prompts (only the interactive
  // interface does). Elsewhere nothing would ever send a loop, so the model
  // is not offered a tool that promises one.
  bool fires_schedules = false;
  // MCP servers an editor passed for this session, after the configured ones.
  std::vector<plugin::ResolvedMcpServer> client_mcp_servers;
  // Where each of them starts, asked once the session's own programs can be
  // placed; none: in its `root`.
  std::function<std::string(const plugin::ResolvedMcpServer&, const sandbox::OwnPrograms&)> client_server_root;
  // The doctor runs nothing and must report even where commands cannot be
  // confined: a sandbox that cannot be set up is kept in `sandbox_failure`
  // and the build stops before the tools, which would need it.
  bool report_only = false;
  // Where the sandbox's writable workspace is and what it hides; the
  // dispatcher leaves `launch` as it is, tests point it at their own programs.
  std::optional<paths::AbsPath> workspace_root;
  sandbox::LaunchSettings launch;

  static ComposeSettings from(const config::Config& config);
};

using AuthRegistry = std::map<std::string, std::shared_ptr<const auth_api::AuthProvider>, std::less<>>;

struct Composed {
  std::shared_ptr<credentials::CredentialStore> credentials;
  AuthRegistry auth;
  provider_api::ProviderRegistry providers;
  plugin_api::ExtensionRegistry extensions;
  std::shared_ptr<sandbox::SandboxSwitch> sandbox;
  // Where the session's own programs (hooks, stdio servers) would run, for
  // the listings that say so before they run.
  std::shared_ptr<const sandbox::ProgramPlacement> placement;
  PlanFlag plan_flag;  // present exactly when a PlanSetup was given
  std::shared_ptr<const plan::PlanMode> plan_mode;  // likewise
  std::shared_ptr<tasks::BackgroundTasks> background;
  std::shared_ptr<subagent::SubagentHost> subagents;
  // The session's loops; present exactly when the settings fire schedules.
  std::shared_ptr<schedule::Schedules> schedules;
  // When the last copy goes, every subagent run is stopped and joined and
  // every background command's group killed: nothing outlives the program.
  std::shared_ptr<const void> tasks_lifetime;
  // The plugins of this composition, their untrusted programs withheld; the
  // hooks are installed, the skills, commands and MCP servers wait for theirs.
  std::shared_ptr<const plugin::PluginSet> plugins;
  // The MCP servers' tools, for a front end to start early and to watch; none
  // without servers.
  std::shared_ptr<mcp::McpTools> mcp;
  // What the build warned of (withheld plugins, unreadable places), one line
  // each; they went to standard error as well.
  std::vector<std::string> notices;
  // The enabled skills as the front ends list them ("plugin:name"), in the
  // order the skills index gives the model.
  std::vector<std::string> skills;
  // Why the sandbox could not be set up, in a report-only composition; such
  // a composition has its credentials, sign-ins and providers and nothing more.
  std::optional<Error> sandbox_failure;

  // `approvals` is the front end's approval reviewer (none for exec and the
  // other one-shot commands); `route` the session's provider, may be empty.
  static Result<Composed> build(const config::Config& config, const std::vector<config_types::ProviderDeclaration>& declarations,
                                const ComposeSettings& settings,
                                std::shared_ptr<plugin_api::ApprovalReviewContributor> approvals,
                                std::optional<PlanSetup> plan, std::string_view route);

  // The sign-in behind a route: the route's provider names an authentication
  // key, registered here. None for keyed or keyless routes and unknown ones.
  std::shared_ptr<const auth_api::AuthProvider> auth_for(std::string_view route) const;
  // What `vesk login` takes for the route: its sign-in's key (the vendor kind,
  // with the account), which differs from the route whenever a declaration
  // renames it; the route itself when it names no sign-in.
  std::string login_name(std::string_view route) const;
};

// A composition whose credential store is `store` (tests: an in-memory one);
// otherwise as Composed::build.
Result<Composed> compose_with_store(const config::Config& config,
                                    const std::vector<config_types::ProviderDeclaration>& declarations,
                                    const ComposeSettings& settings,
                                    std::shared_ptr<plugin_api::ApprovalReviewContributor> approvals,
                                    std::optional<PlanSetup> plan, std::string_view route,
                                    std::shared_ptr<credentials::CredentialStore> store);

}  // namespace vesk::cli
