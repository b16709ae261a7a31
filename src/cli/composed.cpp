#include "cli/composed.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "auth-codex/codex_auth.hpp"
#include "auth-zozi/zozi_auth.hpp"
#include "cli/plugin_discovery.hpp"
#include "compose/vendors.hpp"
#include "core/session_places.hpp"
#include "credentials/layered.hpp"
#include "guardian/guardian.hpp"
#include "home-layout/home_layout.hpp"
#include "hooks/hook_runner.hpp"
#include "mcp/credentials.hpp"
#include "mcp/tools.hpp"
#include "memory/extension.hpp"
#include "plan/plan_mode.hpp"
#include "schedule/tools.hpp"
#include "skills/skills_index.hpp"
#include "subagent/tools.hpp"
#include "tasks/task_tools.hpp"
#include "tools/builtin.hpp"
#include "tools/web_search.hpp"
#include "tools/write_allowance.hpp"

namespace vesk::cli {

using config_types::ProviderDeclaration;

PlanSetup PlanSetup::for_session(const std::filesystem::path& home, PlanFlag active, bool require_approval) {
  return PlanSetup{home / "plans", std::move(active), require_approval};
}

ComposeSettings ComposeSettings::from(const config::Config& config) {
  ComposeSettings settings;
  settings.memory = config.memory;
  settings.skills = config.skills;
  settings.guardian = config.guardian;
  settings.session = config.selection;
  settings.sandbox = config.sandbox;
  settings.plugins = config.plugins;
  settings.catalog_ttl_seconds = config.model_catalog_ttl.seconds();
  settings.subagents = config.subagents;
  settings.background = config.background;
  settings.workspace_root = config.layout.workspace;
  // Without the record every start would run bwrap once just to learn
  // what the last start already learned.
  settings.launch.probe_record =
      sandbox::ProbeRecord{std::filesystem::path(config.layout.home.str()) / "cache" / "sandbox_probe.json"};
  return settings;
}

namespace {

bool is_vendor_kind(const ProviderDeclaration& d) { return d.kind && (*d.kind == "zozi" || *d.kind == "codex"); }

Error vendor_error(const compose::VendorError& error) {
  return error.cause ? Error(error.message, {*error.cause}) : Error(error.message);
}

// Commands must not see the API keys the providers read from the environment.
std::vector<std::string> hidden_variables(const std::vector<ProviderDeclaration>& providers) {
  std::vector<std::string> names;
  for (const auto& d : providers) {
    if (d.env_key) names.push_back(*d.env_key);
    if (d.proxy_password_env_key) names.push_back(*d.proxy_password_env_key);
  }
  return names;
}

// A server the editor sent under the name of a configured one would leave
// two servers answering to one name; the editor's user has to rename one.
// With only the editor's servers installed there is nothing to clash with.
std::optional<Error> client_server_clash(const std::vector<plugin::ResolvedPlugin>& plugins,
                                         const ComposeSettings& settings) {
  if (settings.client_only_mcp) return std::nullopt;
  for (const auto& plugin : plugins) {
    for (const auto& server : plugin.mcp_servers) {
      if (server.disabled) continue;
      for (const auto& client : settings.client_mcp_servers) {
        if (client.name != server.name) continue;
        return Error(fmt::format("the client sent an MCP server named `{}`, but vesk already has one with that name "
                                 "configured; rename one of them",
                                 client.name));
      }
    }
  }
  return std::nullopt;
}

// The plugin set, with every notice its composition writes kept in `notices`
// and shown on standard error. The interface shows them again once it has
// the screen: standard error is hidden behind it until the person quits.
Result<plugin::PluginSet> compose_plugins_noting(const plugins::PluginPlaces& places, std::vector<std::string>& notices) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* kept = ::open_memstream(&text, &size);
  if (kept == nullptr) return plugins::compose_plugins(places, stderr);
  auto set = plugins::compose_plugins(places, kept);
  std::fclose(kept);
  const std::string written(text, size);
  std::free(text);
  const bool colour = ::isatty(STDERR_FILENO) == 1;
  for (std::size_t from = 0; from < written.size();) {
    const std::size_t end = std::min(written.find('\n', from), written.size());
    std::string line = written.substr(from, end - from);
    from = end + 1;
    if (line.empty()) continue;
    if (colour) {
      fmt::print(stderr, "\x1b[33m{}\x1b[0m\n", line);
    } else {
      fmt::print(stderr, "{}\n", line);
    }
    notices.push_back(std::move(line));
  }
  std::fflush(stderr);
  return set;
}

}  // namespace

Result<Composed> Composed::build(const config::Config& config, const std::vector<ProviderDeclaration>& declarations,
                                 const ComposeSettings& settings,
                                 std::shared_ptr<plugin_api::ApprovalReviewContributor> approvals,
                                 std::optional<PlanSetup> plan, std::string_view route) {
  // The credential store: the keychain where there is one, then the file,
  // then the environment.
  auto path = paths::AbsPath::try_from(fmt::format("{}/{}", config.layout.home.str(), home_layout::kCredentialsFile));
  if (!path) return std::unexpected(to_error(path.error()).context("resolving the credentials file"));
  std::shared_ptr<credentials::CredentialStore> store =
      credentials::standard_store_with_mode("vesk", std::move(*path), credentials::store_mode_from_env());
  return compose_with_store(config, declarations, settings, std::move(approvals), std::move(plan), route,
                            std::move(store));
}

namespace {

// One sign-in per authentication key; the first entry with a key wins.
void add_sign_ins(Composed& composed, const std::vector<ProviderDeclaration>& all, const config::Config& config) {
  for (const auto& d : all) {
    if (!is_vendor_kind(d)) continue;
    const std::string key = compose::auth_key(d, *d.kind);
    if (composed.auth.contains(key)) continue;
    std::shared_ptr<oauth::VendorSignIn> sign_in =
        *d.kind == "codex"
            ? auth_codex::make_codex_auth(auth_codex::CodexAuthConfig::defaults(),
                                          auth_codex::CodexParts{composed.credentials, config.layout.home})
            : auth_zozi::make_zozi_auth(auth_zozi::ZoziAuthConfig::defaults(),
                                        auth_zozi::ZoziParts{composed.credentials, config.layout.home});
    sign_in->select_account(d.account);
    composed.auth.emplace(key, std::move(sign_in));
  }
}

// Every provider of `all`, whose first `declared_count` entries are the
// configuration's own declarations.
Result<void> register_providers(Composed& composed, const std::vector<ProviderDeclaration>& all,
                                std::size_t declared_count, const config::Config& config,
                                const ComposeSettings& settings) {
  const std::filesystem::path catalog_dir = std::filesystem::path(config.layout.home.str()) / "cache" / "models";
  compose::Vendors vendors(catalog::CatalogCache(catalog_dir, std::chrono::seconds(settings.catalog_ttl_seconds)),
                           composed.credentials, compose::SignIns(composed.auth.begin(), composed.auth.end()));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const ProviderDeclaration& d = all[i];
    auto provider = vendors.instance(d);
    if (!provider) return std::unexpected(vendor_error(provider.error()));
    if (auto registered = composed.providers.register_provider(std::move(*provider)); !registered) {
      const std::string sentence = i < declared_count ? fmt::format("registering declared provider `{}`", d.name)
                                                      : fmt::format("registering the {} provider", d.name);
      return std::unexpected(to_error(registered.error()).context(sentence));
    }
  }
  return {};
}

// The sandbox switch and the background tasks that run under it. False when
// the switch could not be made and the composition only reports that.
Result<bool> set_up_sandbox(Composed& composed, const ComposeSettings& settings,
                            const sandbox::LaunchSettings& launch) {
  auto sandbox_switch = sandbox::SandboxSwitch::create(settings.sandbox, settings.workspace_root, launch);
  if (!sandbox_switch && settings.report_only) {
    composed.sandbox_failure = to_error(sandbox_switch.error());
    return false;
  }
  if (!sandbox_switch) {
    return std::unexpected(to_error(sandbox_switch.error()).context("setting up the command sandbox"));
  }
  composed.sandbox = std::move(*sandbox_switch);
  composed.background = std::make_shared<tasks::BackgroundTasks>(settings.background, composed.sandbox);
  return true;
}

// Plan mode, and the one file outside the workspace that write_file may
// reach while it is on: the plan.
void install_plan_mode(plugin_api::ExtensionRegistryBuilder& builder, Composed& composed, const PlanSetup& plan,
                       tools::WriteAllowance& plan_allowance) {
  composed.plan_flag = plan.active;
  auto mode = plan::install(builder, plan.active, plan.plans, plan.require_approval);
  composed.plan_mode = mode;
  plan_allowance.set([mode, plans = plan.plans]() -> std::optional<tools::AllowedFile> {
    if (!mode->is_active()) return std::nullopt;
    auto file = mode->plan_file();
    if (!file) return std::nullopt;
    return tools::AllowedFile{plans, *file};
  });
}

// The built-in tools, scheduled prompts, web search when the session's route
// offers a backend, and plan mode.
void install_tools(plugin_api::ExtensionRegistryBuilder& builder, Composed& composed, const ComposeSettings& settings,
                   const sandbox::LaunchSettings& launch, std::string_view route,
                   const std::optional<PlanSetup>& plan) {
  std::optional<std::string> workspace;
  if (settings.workspace_root) workspace = settings.workspace_root->str();
  auto plan_allowance = std::make_shared<tools::WriteAllowance>();
  tools::install(builder, composed.sandbox, composed.background, workspace, launch, plan_allowance);

  if (settings.fires_schedules) {
    composed.schedules = std::make_shared<schedule::Schedules>();
    schedule::install(builder, composed.schedules);
  }
  if (!route.empty()) {
    if (auto provider = composed.providers.get(route)) {
      if (auto backend = (*provider)->web_search()) tools::web_search::install_web_search(builder, std::move(backend));
    }
  }
  if (plan) install_plan_mode(builder, composed, *plan, *plan_allowance);
}

// Subagents, the task tools, memory and the skills index; and what stops
// the subagents and background commands when the last copy goes.
void install_helpers(plugin_api::ExtensionRegistryBuilder& builder, Composed& composed,
                     const ComposeSettings& settings) {
  composed.subagents = subagent::install(builder, settings.subagents);
  tasks::TaskSources sources{composed.background, composed.subagents};
  if (composed.schedules) sources.push_back(composed.schedules);
  tasks::install(builder, std::move(sources));
  if (settings.memory.dir) memory::install(builder, settings.memory.dir->str(), settings.memory);
  skills::install_with(builder, composed.plugins->plugins, settings.skills);
  for (const auto& skill : skills::enabled_skills(composed.plugins->plugins, settings.skills)) {
    composed.skills.push_back(skill.plugin + ":" + skill.name);
  }
  composed.tasks_lifetime = std::shared_ptr<const void>(
      nullptr, [subagents = composed.subagents, background = composed.background](const void*) {
        // Subagents first: their children start background commands too. A
        // report that could not be kept for the next session is said here,
        // as the program ends.
        if (auto ended = subagents->shutdown(); !ended) {
          fmt::print(stderr, "vesk: {}\n", ended.error().message());
          std::fflush(stderr);
        }
        background->shutdown();
      });
}

// Where the session's commands run, whose writable roots count for its
// servers and hooks.
std::filesystem::path session_directory(const ComposeSettings& settings) {
  if (settings.workspace_root) return settings.workspace_root->str();
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

// MCP servers start at the first tool listing (or when the front end starts
// them), not here. An editor that asked for its own servers only keeps the
// configured ones out.
void install_mcp_servers(plugin_api::ExtensionRegistryBuilder& builder, Composed& composed,
                         const ComposeSettings& settings, const config::Config& config,
                         std::shared_ptr<plugin::TrustFile> trust,
                         std::shared_ptr<const sandbox::OwnPrograms> programs) {
  const std::vector<plugin::ResolvedPlugin> none;
  const auto& with_servers = settings.client_only_mcp ? none : composed.plugins->plugins;
  std::vector<plugin::ResolvedMcpServer> clients = settings.client_mcp_servers;
  if (settings.client_server_root) {
    for (auto& client : clients) client.root = settings.client_server_root(client, *programs);
  }
  // Remote servers send the token of their sign-in (`vesk mcp login`).
  composed.mcp = mcp::install_with_servers(
      builder, with_servers, std::move(clients),
      mcp::McpOptions{settings.plugins.mcp_startup_timeout_millis, settings.plugins.mcp_call_timeout_millis,
                      mcp::auth::stored_credentials(mcp::auth::AuthHome::of(config.layout.home)), trust,
                      std::move(programs)});
}

// The guardian, then the front end's approvals: automatic reviewers answer first.
Result<void> install_reviewers(plugin_api::ExtensionRegistryBuilder& builder, const Composed& composed,
                               const ComposeSettings& settings,
                               std::shared_ptr<plugin_api::ApprovalReviewContributor> approvals) {
  if (auto installed = guardian::install(builder, settings.guardian, composed.providers, settings.session);
      !installed) {
    return std::unexpected(to_error(installed.error()).context("configuring the guardian reviewer"));
  }
  if (approvals) builder.add_approval_reviewer(std::move(approvals));
  return {};
}

}  // namespace

Result<Composed> compose_with_store(const config::Config& config,
                                    const std::vector<ProviderDeclaration>& declarations,
                                    const ComposeSettings& settings,
                                    std::shared_ptr<plugin_api::ApprovalReviewContributor> approvals,
                                    std::optional<PlanSetup> plan, std::string_view route,
                                    std::shared_ptr<credentials::CredentialStore> store) {
  Composed composed;
  auto plugins = compose_plugins_noting(plugins::PluginPlaces::of(config.layout.home, config.layout.workspace),
                                        composed.notices);
  if (!plugins) return std::unexpected(std::move(plugins.error()));
  composed.plugins = std::make_shared<const plugin::PluginSet>(std::move(*plugins));
  if (auto clash = client_server_clash(composed.plugins->plugins, settings)) return std::unexpected(std::move(*clash));
  composed.credentials = std::move(store);

  // A declaration named like a built-in vendor takes its kind and replaces it.
  const std::vector<ProviderDeclaration> all = compose::declarations_with_builtins(declarations);
  add_sign_ins(composed, all, config);
  if (auto registered = register_providers(composed, all, declarations.size(), config, settings); !registered) {
    return std::unexpected(std::move(registered.error()));
  }

  sandbox::LaunchSettings launch = settings.launch;
  for (auto& name : hidden_variables(all)) launch.hidden_env.push_back(std::move(name));
  auto sandboxed = set_up_sandbox(composed, settings, launch);
  if (!sandboxed) return std::unexpected(std::move(sandboxed.error()));
  if (!*sandboxed) return composed;

  // The installers, in the order the core consults each kind of contributor.
  plugin_api::ExtensionRegistryBuilder builder;
  install_tools(builder, composed, settings, launch, route, plan);
  install_helpers(builder, composed, settings);
  // Read again before each hook run and server start: trust given since counts.
  auto trust = std::make_shared<plugin::TrustFile>(config.layout.home.str());
  // Servers and hooks whose code a confined command could have written run
  // confined, under the session's sandbox as it is at each start.
  // Where earlier sessions ran counts too: read from their records only when a
  // server or hook first starts.
  auto places = std::make_shared<const core::SessionPlaces>(config.layout.home);
  auto earlier = [places]() -> std::expected<std::vector<sandbox::EarlierSessions>, std::string> {
    auto read = places->directories();
    if (!read) return std::unexpected(read.error());
    std::vector<sandbox::EarlierSessions> out;
    for (const auto& place : *read) {
      out.push_back({place.workspace, place.records, [place] { return place.commands_may_have_written(); }});
    }
    return out;
  };
  auto programs =
      std::make_shared<const sandbox::OwnPrograms>(composed.sandbox, session_directory(settings), std::move(earlier));
  composed.placement = std::make_shared<const sandbox::ProgramPlacement>(composed.sandbox, programs);
  install_mcp_servers(builder, composed, settings, config, trust, programs);
  // Hooks must not see the keys the providers read, as no shell does.
  hooks::install_with(builder, *composed.plugins, settings.plugins,
                      hooks::HookEnvironment{hidden_variables(all), std::move(trust), std::move(programs)});
  if (auto reviewing = install_reviewers(builder, composed, settings, std::move(approvals)); !reviewing) {
    return std::unexpected(std::move(reviewing.error()));
  }
  composed.extensions = std::move(builder).build();
  return composed;
}

std::string Composed::login_name(std::string_view route) const {
  if (auto provider = providers.get(route); provider && (*provider)->info().auth_key) {
    return *(*provider)->info().auth_key;
  }
  return std::string(route);
}

std::shared_ptr<const auth_api::AuthProvider> Composed::auth_for(std::string_view route) const {
  auto provider = providers.get(route);
  if (!provider) return nullptr;
  const auto& key = (*provider)->info().auth_key;
  if (!key) return nullptr;
  auto it = auth.find(*key);
  return it == auth.end() ? nullptr : it->second;
}

}  // namespace vesk::cli
