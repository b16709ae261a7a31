/*
 * Filters each plugin's skills through the skill selection and turns the ones left into a single
 * context fragment for every turn. install_with builds the filtered list once and registers a
 * SkillsContributor that holds it. contribute_turn_context only formats that fixed list: a header,
 * then one line per skill.
 */
#include "skills/skills_index.hpp"

#include <fmt/format.h>

namespace vesk::skills {

std::vector<plugin::ResolvedSkill> enabled_skills(const std::vector<plugin::ResolvedPlugin>& plugins,
                                                  const config_types::SkillSelection& selection) {
  std::vector<plugin::ResolvedSkill> out;
  for (const auto& p : plugins) {
    for (const auto& skill : p.skills) {
      // Plugin order and each plugin's skill order are kept, and nothing is sorted or
      // deduplicated, so the same skill name in two plugins gives two entries.
      if (!selection.is_disabled(p.name, skill.name)) out.push_back(skill);
    }
  }
  return out;
}

std::vector<plugin_api::ContextFragment> SkillsContributor::contribute_turn_context(const plugin_api::ExtensionContext&) {
  // With no skills the contributor returns no fragment at all, not a header with no lines under
  // it.
  if (skills_.empty()) return {};
  std::string text =
      "Skills available this session. Each line is a summary only. Read a skill's file at the listed path before "
      "following it, and only when it looks relevant to the current task.\n\n";
  for (const auto& skill : skills_) {
    // An empty description still keeps the separator, so the line reads "- zeta:audit —  (path)"
    // with two spaces.
    text += fmt::format("- {}:{} — {} ({})\n", skill.plugin, skill.name, skill.description, skill.path);
  }
  return {plugin_api::ContextFragment{"skills-index", std::move(text), kSkillsIndexOrder}};
}

void install_with(plugin_api::ExtensionRegistryBuilder& builder, const std::vector<plugin::ResolvedPlugin>& plugins,
                  const config_types::SkillSelection& selection) {
  builder.add_context_contributor(std::make_shared<SkillsContributor>(enabled_skills(plugins, selection)));
}

}  // namespace vesk::skills
