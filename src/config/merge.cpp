// Config::from_layers: folding the layers, the project restrictions, the
// defaults, the checks and the directory override.

#include <fmt/format.h>

#include <initializer_list>
#include <map>

#include "config/config.hpp"
#include "config/resolve.hpp"

namespace vesk::config {

namespace {

using config_types::WebSearchConfig;

// A value and the index of the layer that set it, so that an error about the
// value names the file it came from.
template <class T>
struct Set {
  T value;
  std::size_t layer;
};
template <class T>
using Slot = std::optional<Set<T>>;

template <class T>
void fold(Slot<T>& slot, const std::optional<T>& value, std::size_t layer) {
  if (value) slot = Set<T>{*value, layer};
}

struct State {
  Slot<std::string> provider, model, instructions, reasoning_effort;
  Slot<ApprovalPolicy> approval_policy;
  Slot<bool> require_plan_approval;
  Slot<SandboxMode> sandbox_mode;
  std::vector<paths::AbsPath> writable_roots;
  Slot<bool> auto_approve_bash, network_access;
  Slot<std::uint32_t> max_output_tokens;
  Slot<std::uint8_t> trigger_percent;
  Slot<std::uint64_t> keep_recent_messages;
  Slot<std::uint32_t> context_window;
  Slot<bool> checkpoints_enabled;
  Slot<std::uint32_t> keep_days, max_tree_mb;
  Slot<std::uint64_t> hook_timeout, mcp_startup_timeout, mcp_call_timeout;
  Slot<std::uint8_t> subagents_concurrent;
  Slot<std::uint64_t> subagents_timeout, subagents_collect_timeout;
  Slot<std::uint8_t> background_concurrent;
  Slot<std::uint64_t> background_output_bytes, background_kill_grace;
  Slot<paths::AbsPath> memory_dir;
  Slot<std::uint32_t> summary_max_bytes, entry_max_bytes;
  std::vector<Set<std::string>> skills_disabled;
  Slot<bool> guardian_enabled;
  Slot<std::string> guardian_provider, guardian_model, guardian_effort;
  Slot<std::uint64_t> model_catalog_ttl;
  std::map<std::string, Set<ProviderDeclaration>> providers;
  std::vector<Set<DirectoryOverride>> dir;
};

void fold_layer(State& s, const ConfigFile& f, std::size_t i) {
  fold(s.provider, f.provider, i);
  fold(s.model, f.model, i);
  fold(s.approval_policy, f.approval_policy, i);
  fold(s.require_plan_approval, f.require_plan_approval, i);
  fold(s.sandbox_mode, f.sandbox_mode, i);
  if (const auto& t = f.sandbox_workspace_write) {
    s.writable_roots.insert(s.writable_roots.end(), t->writable_roots.begin(), t->writable_roots.end());
    fold(s.auto_approve_bash, t->auto_approve_bash, i);
    fold(s.network_access, t->network_access, i);
  }
  fold(s.instructions, f.instructions, i);
  fold(s.max_output_tokens, f.max_output_tokens, i);
  fold(s.reasoning_effort, f.reasoning_effort, i);
  if (const auto& t = f.compaction) {
    fold(s.trigger_percent, t->trigger_percent, i);
    fold(s.keep_recent_messages, t->keep_recent_messages, i);
    fold(s.context_window, t->context_window, i);
  }
  if (const auto& t = f.checkpoints) {
    fold(s.checkpoints_enabled, t->enabled, i);
    fold(s.keep_days, t->keep_days, i);
    fold(s.max_tree_mb, t->max_tree_mb, i);
  }
  if (const auto& t = f.plugins) {
    fold(s.hook_timeout, t->hook_timeout_millis, i);
    fold(s.mcp_startup_timeout, t->mcp_startup_timeout_millis, i);
    fold(s.mcp_call_timeout, t->mcp_call_timeout_millis, i);
  }
  if (const auto& t = f.subagents) {
    fold(s.subagents_concurrent, t->max_concurrent, i);
    fold(s.subagents_timeout, t->timeout_millis, i);
    fold(s.subagents_collect_timeout, t->collect_timeout_millis, i);
  }
  if (const auto& t = f.background) {
    fold(s.background_concurrent, t->max_concurrent, i);
    fold(s.background_output_bytes, t->output_bytes, i);
    fold(s.background_kill_grace, t->kill_grace_millis, i);
  }
  if (const auto& t = f.memory) {
    fold(s.memory_dir, t->dir, i);
    fold(s.summary_max_bytes, t->summary_max_bytes, i);
    fold(s.entry_max_bytes, t->entry_max_bytes, i);
  }
  if (const auto& t = f.skills) {
    for (const auto& entry : t->disabled) s.skills_disabled.push_back({entry, i});
  }
  if (const auto& t = f.guardian) {
    fold(s.guardian_enabled, t->enabled, i);
    fold(s.guardian_provider, t->provider, i);
    fold(s.guardian_model, t->model, i);
    fold(s.guardian_effort, t->reasoning_effort, i);
  }
  fold(s.model_catalog_ttl, f.model_catalog_ttl_seconds, i);
  // A later declaration replaces an earlier one whole: merging keys would let
  // a project keep the user's key while changing where it goes.
  for (const auto& [name, declaration] : f.providers) {
    s.providers.insert_or_assign(name, Set<ProviderDeclaration>{declaration, i});
  }
  for (const auto& entry : f.dir) s.dir.push_back({entry, i});
}

constexpr std::string_view kSandboxSuffix =
    "; a repository's config may only tighten the sandbox — set it in $VESK_HOME/config.toml to accept it";

// The keys of a provider declaration that decide where its requests go or
// which secret they carry. A repository could otherwise send the user's key
// for a provider to a server of its own choosing.
std::optional<std::string_view> redirecting_key(const ProviderDeclaration& d) {
  if (d.base_url) return "base_url";
  if (d.env_key) return "env_key";
  if (d.ca_cert_path) return "ca_cert_path";
  if (d.proxy) return "proxy";
  if (d.proxy_username) return "proxy_username";
  if (d.proxy_password_env_key) return "proxy_password_env_key";
  if (!d.headers.empty()) return "headers";
  return std::nullopt;
}

// Whether `policy` asks before every call that `held` asks before, by the
// approval table: `on_request` asks before each edit, command and network
// call; `accept_edits` before commands and network calls; `auto` before the
// edits, commands and network calls its reviewer must judge, letting the
// rest through; `on_failure` and `never` ask before none. So `accept_edits`
// and `auto` each let through something the other asks about, and neither
// may stand in for the other.
bool asks_wherever(ApprovalPolicy policy, ApprovalPolicy held) {
  using enum ApprovalPolicy;
  switch (held) {
    case on_request:
      return policy == on_request;
    case accept_edits:
      return policy == on_request || policy == accept_edits;
    case auto_:
      return policy == on_request || policy == auto_;
    case on_failure:
    case never:
      return true;
  }
  return false;
}

// The first thing the project file `f` may not set, given what the lower
// layers folded into `s`.
std::optional<std::string> project_violation(const State& s, const ConfigFile& f) {
  if (const auto& g = f.guardian) {
    if (g->provider || g->model || g->reasoning_effort || g->enabled.value_or(false)) {
      return "a repository's config may not choose or enable the guardian reviewer; set it in "
             "$VESK_HOME/config.toml";
    }
  }
  if (f.memory && f.memory->dir) {
    return "a repository's config may not choose the memory directory; set it in $VESK_HOME/config.toml or "
           "pass "
           "--memory-dir";
  }
  if (f.approval_policy) {
    const ApprovalPolicy p = *f.approval_policy;
    const ApprovalPolicy lower = s.approval_policy ? s.approval_policy->value : ApprovalPolicy::on_request;
    if (!asks_wherever(p, lower)) {
      return fmt::format(
          "approval_policy = \"{}\" skips ordinary approval; a repository's config may not loosen the user's "
          "approval policy — set it in $VESK_HOME/config.toml to accept it",
          config_types::hyphenated_word(p));
    }
  }
  if (f.sandbox_mode) {
    const SandboxMode p = *f.sandbox_mode;
    const SandboxMode lower = s.sandbox_mode ? s.sandbox_mode->value : SandboxMode::workspace_write;
    if (config_types::strictness(p) > config_types::strictness(lower)) {
      return fmt::format("sandbox_mode = \"{}\" is looser than the \"{}\" already in force{}",
                         config_types::config_word(p), config_types::config_word(lower), kSandboxSuffix);
    }
  }
  if (const auto& t = f.sandbox_workspace_write) {
    if (t->auto_approve_bash == true && s.auto_approve_bash && !s.auto_approve_bash->value) {
      return fmt::format("sandbox_workspace_write.auto_approve_bash = true bypasses command approval{}",
                         kSandboxSuffix);
    }
    if (t->network_access == true && !(s.network_access && s.network_access->value)) {
      return fmt::format("sandbox_workspace_write.network_access = true grants network access{}",
                         kSandboxSuffix);
    }
    if (!t->writable_roots.empty()) {
      return fmt::format("sandbox_workspace_write.writable_roots grants writes to {}{}",
                         t->writable_roots.front().str(), kSandboxSuffix);
    }
  }
  for (const auto& [name, declaration] : f.providers) {
    if (auto key = redirecting_key(declaration)) {
      return fmt::format(
          "a repository's config may not set providers.{}.{}; set it in $VESK_HOME/config.toml", name, *key);
    }
  }
  return std::nullopt;
}

using Checked = std::expected<void, ConfigError>;

// A value some layer set, when set.
template <class T, class U>
void take(const Slot<T>& slot, U& out) {
  if (slot) out = slot->value;
}

template <class T>
T value_or(const Slot<T>& slot, T fallback) {
  return slot ? slot->value : fallback;
}

// The first error among results already worked out, in their order. Every
// step only fills the config being built, so running them all and reporting
// the first failure is the same as stopping at it.
Checked first_error(std::initializer_list<Checked> results) {
  for (const Checked& r : results) {
    if (!r) return r;
  }
  return {};
}

class Merger {
 public:
  explicit Merger(const std::vector<ConfigLayer>& layers) : layers_(layers) {}

  std::string label(std::size_t layer) const {
    return layer < layers_.size() ? layers_[layer].source.describe() : std::string("<defaults>");
  }
  ConfigError invalid(std::size_t layer, std::string message) const {
    return ConfigError::invalid(label(layer), std::move(message));
  }

  // Runs `check` on a value some layer set and stores what it gives in `out`;
  // its message becomes the error of that layer. Unset, `out` keeps its
  // default unchecked.
  template <class T, class U, class F>
  Checked take_checked(const Slot<T>& slot, U& out, F check) const {
    if (!slot) return {};
    auto r = check(slot->value);
    if (!r) return std::unexpected(invalid(slot->layer, std::move(r.error())));
    out = *std::move(r);
    return {};
  }

 private:
  const std::vector<ConfigLayer>& layers_;
};

// Folds the layers in order, refusing a project layer that sets what only the
// user may.
std::expected<State, ConfigError> fold_layers(const Merger& m, const std::vector<ConfigLayer>& layers) {
  State s;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].source.is_project()) {
      if (auto violation = project_violation(s, layers[i].file)) return std::unexpected(m.invalid(i, *violation));
    }
    fold_layer(s, layers[i].file, i);
  }
  return s;
}

// Checkpoints: 0 would silently mean "keep nothing"; switching off is explicit.
auto at_least_one(std::string_view key) {
  return [key](std::uint32_t v) -> std::expected<std::uint32_t, std::string> {
    if (v >= 1) return v;
    return std::unexpected(fmt::format(
        "checkpoints.{} must be at least 1; set checkpoints.enabled = false to turn snapshots off", key));
  };
}

std::expected<std::uint8_t, std::string> check_trigger_percent(std::uint8_t v) {
  if (v >= 1 && v <= 99) return v;
  return std::unexpected(fmt::format("compaction.trigger-percent must be between 1 and 99, got {}", unsigned{v}));
}

auto plugin_timeout(std::string_view name) {
  return [name](std::uint64_t v) -> std::expected<std::uint64_t, std::string> {
    if (v >= 100 && v <= 3600000) return v;
    return std::unexpected(
        fmt::format("plugins.{} must be between {} and {} milliseconds, got {}", name, 100, 3600000, v));
  };
}

Checked take_skills(const Merger& m, const State& s, SkillSelection& out) {
  std::vector<std::string> disabled;
  for (const auto& entry : s.skills_disabled) {
    auto one = SkillSelection::make({entry.value});
    if (!one) return std::unexpected(m.invalid(entry.layer, std::move(one.error())));
    disabled.push_back(entry.value);
  }
  out = *SkillSelection::make(std::move(disabled));
  return {};
}

// The guardian's provider and model come as a pair.
Checked take_guardian(const Merger& m, const State& s, GuardianReviewConfig& out) {
  if (s.guardian_model && !s.guardian_provider) {
    return std::unexpected(m.invalid(s.guardian_model->layer, "guardian.model is set without guardian.provider"));
  }
  if (s.guardian_provider && !s.guardian_model) {
    return std::unexpected(m.invalid(s.guardian_provider->layer, "guardian.provider is set without guardian.model"));
  }
  if (s.guardian_provider && s.guardian_model) {
    out.selection = ModelSelection{s.guardian_provider->value, s.guardian_model->value};
  }
  out.enabled = value_or(s.guardian_enabled, false);
  return m.take_checked(s.guardian_effort, out.reasoning_effort, protocol::parse_reasoning_effort);
}

Checked check_directory_overrides(const Merger& m, const State& s) {
  for (const auto& e : s.dir) {
    if (auto r = e.value.check(); !r) return std::unexpected(m.invalid(e.layer, std::move(r.error())));
  }
  return {};
}

Checked take_providers(const Merger& m, State& s, std::vector<ProviderDeclaration>& out) {
  for (auto& [name, declared] : s.providers) {
    if (const auto& search = declared.value.web_search) {
      if (auto r = search->check(); !r) {
        return std::unexpected(m.invalid(declared.layer, fmt::format("providers.{}: {}", name, r.error())));
      }
    }
    declared.value.name = name;
    out.push_back(std::move(declared.value));
  }
  return {};
}

// The settings any value is good for.
void take_unchecked(State& s, Config& c) {
  c.checkpoints.enabled = value_or(s.checkpoints_enabled, true);
  take(s.keep_recent_messages, c.compaction.keep_recent_messages);
  take(s.context_window, c.compaction.context_window);
  take(s.memory_dir, c.memory.dir);
  take(s.instructions, c.instructions);
  c.selection.provider = value_or<std::string>(s.provider, "anthropic");
  c.selection.model = value_or<std::string>(s.model, "");
  c.require_plan_approval = value_or(s.require_plan_approval, false);
  c.approval_policy = value_or(s.approval_policy, ApprovalPolicy::on_request);
  c.sandbox.mode = value_or(s.sandbox_mode, SandboxMode::workspace_write);
  c.sandbox.writable_roots = std::move(s.writable_roots);
  c.sandbox.auto_approve_bash = value_or(s.auto_approve_bash, true);
  c.sandbox.network_access = value_or(s.network_access, false);
}

// The override is matched against the workspace root, the last match winning.
void apply_directory_override(const State& s, const std::optional<std::string>& user_home, Config& c) {
  const std::optional<std::string_view> home =
      user_home ? std::optional<std::string_view>(*user_home) : std::nullopt;
  for (auto it = s.dir.rbegin(); it != s.dir.rend(); ++it) {
    const DirectoryOverride& entry = it->value;
    if (!entry.matches(c.layout.workspace.str(), home)) continue;
    if (entry.provider) {
      if (*entry.provider != c.selection.provider) c.selection.model.clear();
      c.selection.provider = *entry.provider;
    }
    if (entry.model) c.selection.model = *entry.model;
    c.dir_override = entry;
    break;
  }
}

}  // namespace

std::expected<Config, ConfigError> Config::from_layers(HomeLayout layout, std::vector<ConfigLayer> layers) {
  return from_layers(std::move(layout), std::move(layers), user_home_dir());
}

std::expected<Config, ConfigError> Config::from_layers(HomeLayout layout, std::vector<ConfigLayer> layers,
                                                       std::optional<std::string> user_home) {
  const Merger m(layers);
  auto folded = fold_layers(m, layers);
  if (!folded) return std::unexpected(folded.error());
  State& s = *folded;

  Config c{.layout = std::move(layout)};
  for (const auto& layer : layers) c.layers.push_back(layer.source);
  // The order of this list is the order in which errors are found.
  const Checked checked = first_error({
      m.take_checked(s.keep_days, c.checkpoints.keep_days, at_least_one("keep-days")),
      m.take_checked(s.max_tree_mb, c.checkpoints.max_tree_mb, at_least_one("max-tree-mb")),
      m.take_checked(s.trigger_percent, c.compaction.trigger_percent, check_trigger_percent),
      take_skills(m, s, c.skills),
      m.take_checked(s.hook_timeout, c.plugins.hook_timeout_millis, plugin_timeout("hook-timeout-millis")),
      m.take_checked(s.mcp_startup_timeout, c.plugins.mcp_startup_timeout_millis,
                     plugin_timeout("mcp-startup-timeout-millis")),
      m.take_checked(s.mcp_call_timeout, c.plugins.mcp_call_timeout_millis, plugin_timeout("mcp-call-timeout-millis")),
      m.take_checked(s.subagents_concurrent, c.subagents.max_concurrent, &SubagentLimits::check_concurrent),
      m.take_checked(s.subagents_timeout, c.subagents.timeout_millis, &SubagentLimits::check_timeout),
      m.take_checked(s.subagents_collect_timeout, c.subagents.collect_timeout_millis,
                     &SubagentLimits::check_collect_timeout),
      m.take_checked(s.background_concurrent, c.background.max_concurrent, &BackgroundLimits::check_concurrent),
      m.take_checked(s.background_output_bytes, c.background.output_bytes, &BackgroundLimits::check_output_bytes),
      m.take_checked(s.background_kill_grace, c.background.kill_grace_millis, &BackgroundLimits::check_kill_grace),
      m.take_checked(s.summary_max_bytes, c.memory.summary_max_bytes, &MemoryConfig::check_summary_max_bytes),
      m.take_checked(s.entry_max_bytes, c.memory.entry_max_bytes, &MemoryConfig::check_entry_max_bytes),
      m.take_checked(s.max_output_tokens, c.max_output_tokens, &MaxOutputTokens::make),
      m.take_checked(s.model_catalog_ttl, c.model_catalog_ttl, &ModelCatalogTtl::make),
      m.take_checked(s.reasoning_effort, c.reasoning_effort, protocol::parse_reasoning_effort),
      take_guardian(m, s, c.guardian),
      check_directory_overrides(m, s),
      take_providers(m, s, c.providers),
  });
  if (!checked) return std::unexpected(checked.error());
  take_unchecked(s, c);
  apply_directory_override(s, user_home, c);
  return c;
}

const ProviderDeclaration* Config::find_provider(std::string_view name) const {
  for (const auto& p : providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace vesk::config
