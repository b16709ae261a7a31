// The skills index: once per turn, the model is told which plugin skills exist
// and where their files are, so that it reads a skill before following it.
// The list is fixed when the agent is composed; nothing is read from disk here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config-types/skill_selection.hpp"
#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "plugin/resolve.hpp"

namespace vesk::skills {

inline constexpr std::int32_t kSkillsIndexOrder = 100;

// Every skill of the plugins, in plugin order and each plugin's own order,
// less those the selection disables.
std::vector<plugin::ResolvedSkill> enabled_skills(const std::vector<plugin::ResolvedPlugin>& plugins,
                                                  const config_types::SkillSelection& selection);

class SkillsContributor final : public plugin_api::ContextContributor {
 public:
  explicit SkillsContributor(std::vector<plugin::ResolvedSkill> skills) : skills_(std::move(skills)) {}

  // The index, or nothing when no skill is enabled.
  std::vector<plugin_api::ContextFragment> contribute_turn_context(const plugin_api::ExtensionContext&) override;

 private:
  std::vector<plugin::ResolvedSkill> skills_;
};

void install_with(plugin_api::ExtensionRegistryBuilder& builder, const std::vector<plugin::ResolvedPlugin>& plugins,
                  const config_types::SkillSelection& selection);

}  // namespace vesk::skills
