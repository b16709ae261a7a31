// Config: the one merged, validated configuration of a run. The command layer
// builds it at start-up with Config::load(workspace root) and hands copies to
// composition, the editor server and the terminal interface, which read its
// fields (and change a few in their own copies). It owns all its texts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config-types/directory_override.hpp"
#include "config-types/home_layout.hpp"
#include "config-types/limits.hpp"
#include "config-types/model_selection.hpp"
#include "config-types/provider_declaration.hpp"
#include "config-types/skill_selection.hpp"
#include "config-types/vocabulary.hpp"
#include "config/config_error.hpp"
#include "config/layer.hpp"
#include "protocol/reasoning.hpp"

namespace vesk::config {

using config_types::BackgroundLimits;
using config_types::CheckpointConfig;
using config_types::CompactionConfig;
using config_types::GuardianReviewConfig;
using config_types::HomeLayout;
using config_types::MaxOutputTokens;
using config_types::MemoryConfig;
using config_types::ModelCatalogTtl;
using config_types::ModelSelection;
using config_types::PluginLimits;
using config_types::SandboxPolicy;
using config_types::SkillSelection;
using config_types::SubagentLimits;

struct Config {
  HomeLayout layout;
  ModelSelection selection{"anthropic", ""};  // after the directory override
  SandboxPolicy sandbox{};
  SkillSelection skills{};
  std::vector<ProviderDeclaration> providers{};  // name order, `name` filled in
  std::vector<LayerSource> layers{};             // in the order read
  std::optional<std::string> instructions{};
  MemoryConfig memory{};
  GuardianReviewConfig guardian{};
  std::optional<DirectoryOverride> dir_override{};  // the entry that was applied
  CompactionConfig compaction{};
  PluginLimits plugins{};
  SubagentLimits subagents{};
  BackgroundLimits background{};
  ModelCatalogTtl model_catalog_ttl{};
  CheckpointConfig checkpoints{};
  MaxOutputTokens max_output_tokens{};
  bool require_plan_approval = false;
  ApprovalPolicy approval_policy = ApprovalPolicy::on_request;
  std::optional<protocol::ReasoningEffort> reasoning_effort{};  // none: the vendor's default

  // Finds the home directory, reads the managed, user and project layers of
  // `workspace_root` (an absolute path, as resolve_workspace_root gives it)
  // and merges them. Reads the environment and the files afresh every call.
  static std::expected<Config, ConfigError> load(std::string_view workspace_root);

  // Folds the layers (later wins key by key; roots, skill entries and `dir`
  // entries are joined), refusing what a project layer may not set; fills the
  // defaults; checks the values that some layer set; applies the last `dir`
  // entry matching the workspace root. Errors name the layer that set the
  // offending value. `user_home` is what "~" means in `dir` patterns.
  static std::expected<Config, ConfigError> from_layers(HomeLayout layout, std::vector<ConfigLayer> layers,
                                                        std::optional<std::string> user_home);
  // The same with the user's home directory taken from the environment.
  static std::expected<Config, ConfigError> from_layers(HomeLayout layout, std::vector<ConfigLayer> layers);

  // The declared provider of that name, if any.
  const ProviderDeclaration* find_provider(std::string_view name) const;

  bool operator==(const Config&) const = default;
};

}  // namespace vesk::config
