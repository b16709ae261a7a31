/*
 * Gathers what a session needs before it starts and turns it into a core::SessionBuilder.
 * session_builder runs its checks in a fixed order: the route must have a provider, a credential
 * must be at hand (through the route's sign-in when it has one, otherwise its key in the
 * credential store), a model must be chosen, and the working directory must be made absolute. It
 * returns the first failure as an error that tells the person what to run or set. The remaining
 * functions serve callers elsewhere: shared model listings, the `--memory-dir` value, plugin
 * commands and the process-group reaper.
 */
#include "cli/session_setup.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "config/remembered.hpp"
#include "sandbox/sandbox.hpp"
#include "support/group_reaper.hpp"
#include "support/logging.hpp"
#include "support/shared_call.hpp"
#include "support/utf8.hpp"

namespace vesk::cli {

namespace {

// The first model the provider lists, from its cache when that has any.
Result<std::string> first_listed_model(provider_api::ModelProvider& provider) {
  // A non-empty cache answers without any request; only an empty cache leads to asking the
  // provider.
  if (auto cached = provider.cached_models(); !cached.empty()) return cached.front().id;
  const std::string route = provider.info().route;
  auto listed = provider.list_models(support::CancelToken{});
  if (!listed) {
    return std::unexpected(
        Error(fmt::format("no model set and `{}` could not be asked for one: {}", route, listed.error().message())));
  }
  // A listing that succeeds but is empty is its own error, pointing at config.toml and --model.
  if (listed->empty()) {
    return std::unexpected(Error(fmt::format(
        "no model set and `{}` publishes no model list — set `model` in config.toml or pass --model", route)));
  }
  return listed->front().id;
}

Result<std::string> choose_model(const config::Config& config, std::string_view route,
                                 provider_api::ModelProvider& provider) {
  // Order of choice: the configured model with white space trimmed, so "  " counts as unset; then
  // the one remembered for this route; then the route's declared default; then the first model
  // listed.
  if (auto trimmed = support::utf8::trim_white_space(config.selection.model); !trimmed.empty()) {
    return std::string(trimmed);
  }
  if (auto remembered = config::remembered::remembered_model(config, route)) return *remembered;
  if (const auto* d = config.find_provider(route); d && d->default_model) return *d->default_model;
  return first_listed_model(provider);
}

}  // namespace

Result<paths::AbsPath> absolute_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(dir, ec);
  if (ec) return std::unexpected(Error::from_io(ec).context("reading the current directory"));
  // The absolute path is lexically normalized before AbsPath checks it, so "." and ".." pieces
  // never reach the builder; lift turns a rejection into an Error.
  return lift(paths::AbsPath::try_from(full.lexically_normal().string()));
}

Result<std::shared_ptr<provider_api::ModelProvider>> provider_for(const Composed& composed, std::string_view route) {
  auto provider = composed.providers.get(route);
  if (provider) return std::move(*provider);
  // The error ends, after a blank line, with every route the composition knows.
  return std::unexpected(
      Error(fmt::format("{}\n\navailable providers: {}", provider.error().message(), composed.providers.route_list())));
}

Result<std::optional<std::string>> unusable_key(const credentials::CredentialStore& store,
                                                const provider_api::ProviderInfo& info) {
  // A route with no key name has nothing to check, and neither does a key name CredentialRef
  // rejects.
  if (!info.env_key) return std::nullopt;
  auto name = credentials::CredentialRef::make(*info.env_key);
  if (!name) return std::nullopt;
  auto held = with_context(credentials::holds(store, *name),
                           [&] { return fmt::format("reading {} from the credential store", *info.env_key); });
  if (!held) return std::unexpected(std::move(held.error()));
  // The key is held, so nothing is missing; otherwise its name comes back for the message.
  if (*held) return std::nullopt;
  return *info.env_key;
}

std::optional<Error> sign_in_store_failure(const auth_api::AuthProvider& sign_in) {
  // The answer to "is a credential at hand" is a plain yes or no; the reason
  // behind a no comes from asking for the headers.
  auto headers = sign_in.headers(support::CancelToken{});
  if (headers) return std::nullopt;
  // Only a store failure gives a reason; any other error kind returns none, and the caller then
  // reports "not signed in".
  const auto* store = std::get_if<auth_api::AuthError::Store>(&headers.error().value);
  if (store == nullptr) return std::nullopt;
  return Error(store->error.message());
}

Result<core::SessionBuilder> session_builder(const std::filesystem::path& working_dir, const config::Config& config,
                                             const Composed& composed, config_types::ApprovalPolicy policy) {
  const std::string route = config.selection.provider;
  auto provider = provider_for(composed, route);
  if (!provider) return std::unexpected(std::move(provider.error()));

  auto auth = composed.auth_for(route);
  // A route with a sign-in is checked through it alone; the credential store is consulted only for
  // routes without one.
  if (auth) {
    if (!auth->has_usable_credential()) {
      if (auto failure = sign_in_store_failure(*auth)) {
        return std::unexpected(std::move(*failure).context(fmt::format("reading the credentials of `{}`", route)));
      }
      return std::unexpected(
          Error(fmt::format("not signed in to `{}`; run `vesk login {}`", route, composed.login_name(route))));
    }
  } else {
    auto missing = unusable_key(*composed.credentials, (*provider)->info());
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (*missing) {
      return std::unexpected(
          Error(fmt::format("no {} stored for `{}`; export it, or set it in the client's login", **missing, route)));
    }
  }

  // The model is chosen only after the credential checks pass, so a request for the model list
  // never goes out without a usable credential.
  auto model = choose_model(config, route, **provider);
  if (!model) return std::unexpected(std::move(model.error()));

  auto cwd = absolute_dir(working_dir);
  if (!cwd) return std::unexpected(std::move(cwd.error()));

  // A route not declared in the configuration has no declaration, and its service tier is then
  // left unset.
  const auto* declaration = config.find_provider(route);
  checkpoint::CheckpointSettings checkpoints;
  checkpoints.enabled = config.checkpoints.enabled;
  checkpoints.keep_days = config.checkpoints.keep_days;
  checkpoints.max_tree_mb = config.checkpoints.max_tree_mb;
  core::SessionConfig session{
      .provider_route = route,
      .model = std::move(*model),
      .home = config.layout.home,
      .workspace = config.layout.workspace,
      .instructions = config.instructions,
      .keep_recent_messages = config.compaction.keep_recent_messages,
      .context_window = config.compaction.context_window,
      .trigger_percent = config.compaction.trigger_percent,
      .checkpoint_settings = checkpoints,
      .checkpoints_enabled = config.checkpoints.enabled,
      .max_output_tokens = config.max_output_tokens.get(),
      .approval_policy = policy,
      .reasoning_effort = config.reasoning_effort,
      .service_tier = declaration ? declaration->service_tier : std::nullopt,
      // A session never loosens past the mode it started in.
      .commands_write = !composed.sandbox || composed.sandbox->ceiling().mode != config_types::SandboxMode::read_only,
  };

  core::SessionBuilder builder;
  builder.config = std::move(session);
  builder.extensions = composed.extensions;
  builder.cwd = std::move(*cwd);
  builder.provider = std::move(*provider);
  // The core holds a mutable handle; sign-ins guard their own state.
  builder.auth = std::const_pointer_cast<auth_api::AuthProvider>(auth);
  builder.plan_mode = composed.plan_flag;
  // The first builder made serves every subagent of this run.
  if (composed.subagents) composed.subagents->attach(builder);
  return builder;
}

void start_reaper_ahead(const Composed& composed) {
  // The reaper is started only when a sandbox is configured and its current state is not confined;
  // with no sandbox at all it is never started.
  if (composed.sandbox && !composed.sandbox->current()->confined()) support::group_reaper::start_ahead();
}

std::vector<provider_api::ModelInfo> models_for(const Composed& composed, std::string_view route) {
  auto provider = composed.providers.get(route);
  // An unknown route gives an empty list rather than an error.
  if (!provider) return {};
  // Sessions an editor opens together ask at once, each through a provider
  // of its own: one listing of a route's endpoint serves them, where each
  // would hold a connection to the vendor for as long as it answers.
  static support::SharedCall<std::pair<std::string, std::string>, std::vector<provider_api::ModelInfo>> listings;
  const provider_api::ProviderInfo& info = (*provider)->info();
  auto log = support::logging::logger("vesk_cli");
  auto list = [&] {
    auto listed = (*provider)->list_models(support::CancelToken{});
    if (!listed) {
      log->warn("could not list this provider's models route={} error={}", route, listed.error().message());
      // A failed listing becomes an empty list after a warning, so callers cannot tell a failure
      // from a provider with no models.
      return std::vector<provider_api::ModelInfo>{};
    }
    return std::move(*listed);
  };
  return listings.call({info.route, info.base_url}, list,
                       [&] { log->debug("waiting for the listing of models under way route={}", route); });
}

Result<void> apply_memory_dir(config::Config& config, const std::optional<std::string>& value) {
  // An absent or empty value leaves the configured memory directory as it is.
  if (!value || value->empty()) return {};
  std::string text = *value;
  if (!text.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(Error::from_io(ec).context("reading the current directory"));
    // A relative value is joined to the current directory: "mem" run from "/home/u" becomes
    // "/home/u/mem", with no normalization.
    text = (cwd / text).string();
  }
  auto path = paths::AbsPath::try_from(std::move(text));
  if (!path) return std::unexpected(to_error(path.error()).context("--memory-dir"));
  config.memory.dir = std::move(*path);
  return {};
}

std::vector<slash_commands::PluginCommand> plugin_commands(const Composed& composed) {
  std::vector<slash_commands::PluginCommand> out;
  if (!composed.plugins) return out;
  for (const auto& plugin : composed.plugins->plugins) {
    for (const auto& command : plugin.commands) {
      // Plugin commands come first, marked false; skills follow, marked true.
      out.push_back({command.plugin, command.name, command.description, command.path, false});
    }
  }
  // Enabled skills are named "plugin:name", so a skill is kept only when that exact text is among
  // them.
  const std::set<std::string> enabled(composed.skills.begin(), composed.skills.end());
  for (const auto& plugin : composed.plugins->plugins) {
    for (const auto& skill : plugin.skills) {
      if (!enabled.contains(skill.plugin + ":" + skill.name)) continue;
      out.push_back({skill.plugin, skill.name, skill.description, skill.path, true});
    }
  }
  return out;
}

}  // namespace vesk::cli
