/*
 * Runs a first-time setup dialogue on a terminal when no user configuration layer was loaded, then
 * writes the answers to a new config file. maybe_run drives the steps in order: pick chooses how
 * to authenticate (an API key for an endpoint, a sign-in route, or a local server) and returns a
 * name with an optional new provider declaration. credential_ready then checks that a credential
 * is usable, and ask_model and ask_effort choose the model and the reasoning effort. A step that
 * yields no answer ends with Outcome::stopped and no config file written, while credential-store
 * and login failures are returned as errors.
 */
#include "cli/first_run.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/first_run_questions.hpp"
#include "cli/session_setup.hpp"
#include "config/toml_writer.hpp"
#include "config/writer.hpp"
#include "protocol/reasoning.hpp"
#include "support/atomic_file.hpp"

namespace vesk::cli::first_run {
namespace {

using config_types::ProviderDeclaration;
using config_types::WireFormat;
using protocol::ReasoningEffort;

// A local server offered by name; its base_url is the default answer for the "Base URL" prompt.
struct LocalServer {
  std::string_view name;
  std::string_view label;
  std::string_view base_url;
};

// The index the user picks indexes this array, and one past its end is "Something else".
constexpr std::array<LocalServer, 3> kLocalServers = {{
    {"ollama", "Ollama", "http://localhost:11434/v1"},
    {"lmstudio", "LM Studio", "http://localhost:1234/v1"},
    {"vllm", "vLLM", "http://localhost:8000/v1"},
}};

// A hosted endpoint offered for an API key, together with the environment variable its key is
// stored under.
struct Preset {
  std::string_view name;
  std::string_view label;
  std::string_view base_url;
  std::string_view key_variable;
};

// A preset is left out of the menu when a route with a key variable already has its name.
constexpr std::array<Preset, 5> kPresets = {{
    {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "OPENROUTER_API_KEY"},
    {"together", "Together AI", "https://api.together.xyz/v1", "TOGETHER_API_KEY"},
    {"fireworks", "Fireworks AI", "https://api.fireworks.ai/inference/v1", "FIREWORKS_API_KEY"},
    {"deepseek", "DeepSeek", "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY"},
    {"moonshot", "Moonshot (Kimi)", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY"},
}};

// Offered when a model names no efforts of its own.
constexpr std::array<ReasoningEffort, 5> kDefaultEfforts = {ReasoningEffort::low, ReasoningEffort::medium,
                                                            ReasoningEffort::high, ReasoningEffort::xhigh,
                                                            ReasoningEffort::max};

using PickStep = Result<std::optional<Picked>>;
// The no-answer value: returning it stops the dialogue without an error.
const std::optional<Picked> kStop = std::nullopt;

bool has_route(const std::vector<Route>& routes, std::string_view name) {
  return std::ranges::any_of(routes, [&](const Route& r) { return r.name == name; });
}

// Existing route names, with a transparent comparator so lookups by string_view need no copy.
std::set<std::string, std::less<>> route_names(const std::vector<Route>& routes) {
  std::set<std::string, std::less<>> names;
  for (const auto& r : routes) names.insert(r.name);
  return names;
}

// Adds the endpoint's name to any error CredentialRef::make reports for the variable name.
Result<credentials::CredentialRef> credential_for(std::string_view variable, std::string_view endpoint) {
  return with_context(credentials::CredentialRef::make(variable),
                      [&] { return fmt::format("the credential name for `{}`", endpoint); });
}

// Whether a value is stored under the credential in some layer of the store
// (the environment included); a store that cannot be read is its error.
Result<bool> key_stored(const Composed& composed, const credentials::CredentialRef& credential) {
  return with_context(credentials::holds(*composed.credentials, credential),
                      [&] { return fmt::format("reading {} from the credential store", credential.str()); });
}

// Uses a key already stored, or offers to store one. False: stop.
Result<bool> key_step(Terminal& terminal, const Composed& composed, const credentials::CredentialRef& credential,
                      std::string_view variable) {
  auto stored = key_stored(composed, credential);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A key that is already stored is used without asking again.
  if (*stored) {
    terminal.write(fmt::format("\n{} is already set — using it.\n", variable));
    return true;
  }
  return store_key(terminal, *composed.credentials, credential, variable);
}

// A route with no auth object stops quietly, and one that already holds a usable credential skips
// login. A failed login is an error, not a stop.
PickStep sign_in(Terminal& terminal, const Composed& composed, const Route& route) {
  auto auth = composed.auth_for(route.name);
  if (!auth) return kStop;
  if (!auth->has_usable_credential()) {
    terminal.write(fmt::format("\nSigning in to {}.\n", route.display_name));
    if (auto signed_in = auth->login(terminal.login_ui(), auth_api::LoginOptions{}, support::CancelToken{});
        !signed_in) {
      return std::unexpected(to_error(signed_in.error()));
    }
  }
  // A sign-in route already exists, so no declaration is added.
  return Picked{route.name, std::nullopt};
}

PickStep local_server(Terminal& terminal, const std::vector<Route>& routes) {
  terminal.write("\nWhich local server?\n\n");
  for (std::size_t i = 0; i < kLocalServers.size(); ++i) {
    terminal.write(fmt::format("  {}) {} — {}\n", i + 1, kLocalServers[i].label, kLocalServers[i].base_url));
  }
  terminal.write(fmt::format("  {}) Something else\n", kLocalServers.size() + 1));
  terminal.write("\n");
  // choose answers with a zero-based index; the last argument is the default index, and the fourth
  // is the label shown for it.
  auto choice = choose(terminal, "Choice", kLocalServers.size() + 1, "Ollama", 0);
  if (!choice) return kStop;

  // One past the listed servers is a declaration asked for in full; false here differs from
  // api_key's true, where the declaration's env_key is then used.
  if (*choice == kLocalServers.size()) {
    auto declaration = declare(terminal, route_names(routes), false);
    if (!declaration) return kStop;
    std::string name = declaration->name;
    return Picked{std::move(name), std::move(*declaration)};
  }

  const LocalServer& server = kLocalServers[*choice];
  std::string name(server.name);
  // When a route already uses the server's name, the name plus "-local" is offered instead.
  if (has_route(routes, name)) {
    auto other = ask(terminal, "That name is taken; use", fmt::format("{}-local", server.name));
    if (!other) return kStop;
    name = std::move(*other);
  }
  auto base_url = ask(terminal, "Base URL", server.base_url);
  if (!base_url) return kStop;
  ProviderDeclaration declaration;
  declaration.name = name;
  declaration.display_name = std::string(server.label);
  declaration.base_url = std::move(*base_url);
  // A local server gets the chat-completions wire format and no env_key, so credential_ready finds
  // nothing to check.
  declaration.wire = WireFormat::chat_completions;
  return Picked{std::move(name), std::move(declaration)};
}

PickStep api_key(Terminal& terminal, const Composed& composed, const std::vector<Route>& routes) {
  // The menu lists routes that already name a key variable, then presets not among them, then a
  // free-form entry, and choice indexes these three ranges in that order.
  std::vector<const Route*> key_routes;
  for (const auto& r : routes) {
    if (r.key_variable) key_routes.push_back(&r);
  }
  std::vector<const Preset*> presets;
  for (const auto& p : kPresets) {
    if (std::ranges::none_of(key_routes, [&](const Route* r) { return r->name == p.name; })) presets.push_back(&p);
  }

  terminal.write("\nWhich endpoint is the key for?\n\n");
  std::size_t number = 1;
  for (const Route* r : key_routes) {
    terminal.write(fmt::format("  {}) {} ({}) — {}\n", number++, r->display_name, r->name, *r->key_variable));
  }
  for (const Preset* p : presets) {
    terminal.write(fmt::format("  {}) {} ({}) — {}\n", number++, p->label, p->name, p->key_variable));
  }
  terminal.write(fmt::format("  {}) Something else — any HTTP endpoint\n", number));
  terminal.write("\n");
  // The default is index 0 in both cases: it is labelled with the first key route's name, or "1"
  // when no key route exists.
  const std::string default_label = key_routes.empty() ? std::string("1") : key_routes.front()->name;
  auto choice = choose(terminal, "Choice", number, default_label, 0);
  if (!choice) return kStop;

  std::string name;
  std::string variable;
  std::optional<ProviderDeclaration> declaration;
  if (*choice < key_routes.size()) {
    const Route& route = *key_routes[*choice];
    name = route.name;
    variable = *route.key_variable;
  } else if (*choice < key_routes.size() + presets.size()) {
    const Preset& preset = *presets[*choice - key_routes.size()];
    name = std::string(preset.name);
    // A preset whose name belongs to a route without a key variable is still listed, but offered
    // under its name plus "-2".
    if (has_route(routes, name)) {
      auto other = ask(terminal, "That name is taken; use", fmt::format("{}-2", preset.name));
      if (!other) return kStop;
      name = std::move(*other);
    }
    variable = std::string(preset.key_variable);
    declaration = ProviderDeclaration{};
    declaration->name = name;
    declaration->display_name = std::string(preset.label);
    declaration->base_url = std::string(preset.base_url);
    declaration->wire = WireFormat::chat_completions;
    declaration->env_key = variable;
  } else {
    declaration = declare(terminal, route_names(routes), true);
    if (!declaration) return kStop;
    name = declaration->name;
    variable = declaration->env_key.value_or("");
  }

  auto credential = credential_for(variable, name);
  if (!credential) return std::unexpected(std::move(credential.error()));
  // The key is checked, or offered for storing, before the route is returned; declining to store
  // it stops the dialogue.
  auto go_on = key_step(terminal, composed, *credential, variable);
  if (!go_on) return std::unexpected(std::move(go_on.error()));
  if (!*go_on) return kStop;
  return Picked{std::move(name), std::move(declaration)};
}

// Whether the picked route can be used now; if not, says what is missing.
Result<bool> credential_ready(Terminal& terminal, const Composed& composed, const Picked& picked) {
  std::optional<std::string> variable;
  // A new declaration is judged by its own env_key, an existing sign-in route by whether it holds
  // a usable credential, and an existing key route by its provider's env_key.
  if (picked.declaration) {
    variable = picked.declaration->env_key;
  } else if (auto auth = composed.auth_for(picked.name)) {
    if (!auth->has_usable_credential()) {
      terminal.write(fmt::format(
          "\nNot signed in to {}. Run `vesk login {}` and start vesk again — your other answers were not saved.\n",
          picked.name, picked.name));
      return false;
    }
    return true;
  } else if (auto provider = composed.providers.get(picked.name)) {
    variable = (*provider)->info().env_key;
  }
  // With no variable to check, as for a local server, the route is ready.
  if (!variable) return true;
  // A name the store refuses can hold nothing.
  if (auto credential = credentials::CredentialRef::make(*variable)) {
    auto stored = key_stored(composed, *credential);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return true;
  }
  // Reached when the name is refused or nothing is stored under it; the dialogue stops before the
  // config is changed or written.
  terminal.write(fmt::format(
      "\nNo {} stored. Export it, then start vesk again — your other answers were not saved.\n", *variable));
  return false;
}

struct ModelChoice {
  std::string model;
  std::vector<ReasoningEffort> efforts;  // empty: the model names none
  std::optional<ReasoningEffort> default_effort;
};

std::optional<ModelChoice> ask_model(Terminal& terminal, const Composed& composed, const config::Config& config,
                                     const Picked& picked) {
  // A route that is not registered or cannot list its models is asked for by
  // name instead.
  std::vector<provider_api::ModelInfo> models;
  // A newly declared route is never listed, even if it could list models.
  if (!picked.declaration) models = models_for(composed, picked.name);

  if (!models.empty()) {
    terminal.write("\nWhich model?\n\n");
    for (std::size_t i = 0; i < models.size(); ++i) {
      const auto& m = models[i];
      terminal.write(fmt::format("  {}) {} ({}){}\n", i + 1, m.display_name, m.id,
                                 m.description ? fmt::format(" — {}", *m.description) : std::string()));
    }
    terminal.write("\n");
    // The default is the model already selected in config when it is listed, else the first model.
    std::size_t default_index = 0;
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (models[i].id == config.selection.model) {
        default_index = i;
        break;
      }
    }
    auto choice = choose(terminal, "Choice", models.size(), models[default_index].id, default_index);
    if (!choice) return std::nullopt;
    auto& chosen = models[*choice];
    return ModelChoice{chosen.id, chosen.reasoning_efforts, chosen.default_reasoning_effort};
  }

  // A typed model defaults to the declaration's default_model, else to the current model when the
  // picked route is the selected provider, else to nothing.
  std::string default_model;
  if (picked.declaration && picked.declaration->default_model) {
    default_model = *picked.declaration->default_model;
  } else if (picked.name == config.selection.provider) {
    default_model = config.selection.model;
  }
  auto model = ask(terminal, "Model", default_model);
  // No answer, or an empty one, stops the dialogue.
  if (!model || model->empty()) return std::nullopt;
  // A typed model names no efforts, so ask_effort offers kDefaultEfforts.
  return ModelChoice{std::move(*model), {}, std::nullopt};
}

std::optional<ReasoningEffort> ask_effort(Terminal& terminal, const ModelChoice& model) {
  const std::vector<ReasoningEffort> efforts =
      model.efforts.empty() ? std::vector<ReasoningEffort>(kDefaultEfforts.begin(), kDefaultEfforts.end())
                            : model.efforts;
  auto index_of = [&](ReasoningEffort effort) -> std::optional<std::size_t> {
    auto it = std::ranges::find(efforts, effort);
    if (it == efforts.end()) return std::nullopt;
    return static_cast<std::size_t>(it - efforts.begin());
  };
  // The default is high when offered, else the model's own default when offered, else the last
  // effort. Example: with {low, medium} and no model default, high is missing, so the default is
  // index 1, medium.
  std::optional<std::size_t> default_index = index_of(ReasoningEffort::high);
  if (!default_index && model.default_effort) default_index = index_of(*model.default_effort);
  if (!default_index) default_index = efforts.size() - 1;

  terminal.write("\n");
  for (std::size_t i = 0; i < efforts.size(); ++i) terminal.write(fmt::format("  {}) {}\n", i + 1, efforts[i]));
  auto choice = choose(terminal, "Reasoning effort", efforts.size(), protocol::word(efforts[*default_index]),
                       *default_index);
  if (!choice) return std::nullopt;
  return efforts[*choice];
}

std::string config_text(const Picked& picked, std::string_view model, ReasoningEffort effort) {
  namespace toml = config::toml;
  // The top-level keys must come first, because in TOML any key after a table header belongs to
  // that table.
  std::string text = fmt::format("provider = {}\nmodel = {}\nreasoning_effort = {}\n", toml::format_string(picked.name),
                                 toml::format_string(model), toml::format_string(protocol::word(effort)));
  if (picked.declaration) {
    // A providers table is written only for a new declaration; existing routes are referred to by
    // name alone.
    text += fmt::format("\n[providers.{}]\n", toml::format_key(picked.name));
    text += config::provider_to_toml(*picked.declaration);
  }
  return text;
}

// The user's configuration file, readable by its owner only, in a home
// directory of the owner's own.
Result<void> write_config(const config::Config& config, const std::string& text) {
  const std::filesystem::path home(config.layout.home.str());
  // Home is created with mode 0700 if missing; each failure names the path it concerns.
  if (auto made = support::create_directories(home, 0700); !made) {
    return std::unexpected(to_error(made.error()).context(fmt::format("creating {}", home.string())));
  }
  const std::filesystem::path file = home / "config.toml";
  if (auto written = support::write_atomically(file, text, {.mode = 0600}); !written) {
    return std::unexpected(to_error(written.error()).context(fmt::format("writing {}", file.string())));
  }
  return {};
}

}  // namespace

// Builds one route per registered provider, with its key variable if it has one and with
// can_sign_in set when an auth object exists for that name.
std::vector<Route> routes_of(const Composed& composed) {
  std::vector<Route> routes;
  for (const auto& [name, provider] : composed.providers) {
    const auto& info = provider->info();
    routes.push_back(Route{name, info.display_name, info.env_key, composed.auth_for(name) != nullptr});
  }
  return routes;
}

Result<std::optional<Picked>> pick(Terminal& terminal, const Composed& composed, const std::vector<Route>& routes) {
  std::vector<const Route*> sign_ins;
  for (const auto& r : routes) {
    if (r.can_sign_in) sign_ins.push_back(&r);
  }

  terminal.write("How do you want to authenticate?\n\n");
  terminal.write("  1) API key\n");
  for (std::size_t i = 0; i < sign_ins.size(); ++i) {
    terminal.write(fmt::format("  {}) Sign in with {} ({})\n", i + 2, sign_ins[i]->display_name, sign_ins[i]->name));
  }
  // With n sign-in routes, the menu has API key at index 0, sign-ins at 1..n (sign_ins[choice −
  // 1]), and the local server at n + 1. Example: 2 sign-ins give count 4 and the local server at
  // index 3.
  const std::size_t count = sign_ins.size() + 2;
  terminal.write(fmt::format("  {}) Nothing — a local server (Ollama, LM Studio, vLLM)\n", count));
  terminal.write("\n");
  auto choice = choose(terminal, "Choice", count, "API key", 0);
  if (!choice) return kStop;

  if (*choice == 0) return api_key(terminal, composed, routes);
  if (*choice == count - 1) return local_server(terminal, routes);
  return sign_in(terminal, composed, *sign_ins[*choice - 1]);
}

Result<Outcome> maybe_run(config::Config& config, const Composed& composed) {
  // Uses the standard terminal; the overload that takes a Terminal does the work.
  StdioTerminal terminal;
  return maybe_run(config, composed, terminal);
}

Result<Outcome> maybe_run(config::Config& config, const Composed& composed, Terminal& terminal) {
  // Any loaded user-layer config means setup already happened, so nothing is asked.
  const bool user_config_loaded = std::ranges::any_of(
      config.layers, [](const config::LayerSource& layer) { return layer.kind() == config::LayerSource::Kind::user; });
  if (user_config_loaded) return Outcome::unchanged;

  const std::vector<Route> routes = routes_of(composed);
  auto picked = pick(terminal, composed, routes);
  if (!picked) return std::unexpected(std::move(picked.error()));
  if (!*picked) return Outcome::stopped;
  auto ready = credential_ready(terminal, composed, **picked);
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (!*ready) return Outcome::stopped;

  auto model = ask_model(terminal, composed, config, **picked);
  if (!model) return Outcome::stopped;
  auto effort = ask_effort(terminal, *model);
  if (!effort) return Outcome::stopped;

  // config is changed only here, after every answer is in, so a stopped dialogue leaves it as it
  // was.
  const Picked& choice = **picked;
  config.selection.provider = choice.name;
  config.selection.model = model->model;
  config.reasoning_effort = *effort;
  // A new provider is added to the in-memory config as well as to the written file.
  if (choice.declaration) config.providers.push_back(*choice.declaration);

  if (auto written = write_config(config, config_text(choice, model->model, *effort)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  terminal.write(fmt::format("\nUsing {} with {} at {} effort — change it any time in config.toml.\n\n", choice.name,
                             model->model, *effort));
  // provider_declared tells the caller the config gained a provider; otherwise the result is
  // unchanged even though the selection was set.
  return choice.declaration ? Outcome::provider_declared : Outcome::unchanged;
}

}  // namespace vesk::cli::first_run
