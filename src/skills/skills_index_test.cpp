/*
 * Tests the skills index two ways. The text check goes through install_with and a built registry,
 * the way the agent receives it. The filtering check calls enabled_skills directly.
 */
#include "skills/skills_index.hpp"

#include <gtest/gtest.h>

namespace vesk::skills {
namespace {

// Must match the header in contribute_turn_context byte for byte, since the tests compare whole
// strings.
constexpr std::string_view kHeader =
    "Skills available this session. Each line is a summary only. Read a skill's file at the listed path before "
    "following it, and only when it looks relevant to the current task.\n\n";

// Each skill's file path is derived from the plugin and skill names, e.g.
// "/plugins/zeta/skills/write/SKILL.md". The fields after the plugin root stay empty.
plugin::ResolvedPlugin plugin_with(std::string name, std::vector<std::pair<std::string, std::string>> skills) {
  plugin::ResolvedPlugin p{name, std::nullopt, std::nullopt, paths::AbsPath::from_bytes("/plugins/" + name).value(),
                           {}, {}, {}, {}, {}};
  for (auto& [skill, description] : skills) {
    p.skills.push_back({name, skill, description, "/plugins/" + name + "/skills/" + skill + "/SKILL.md"});
  }
  return p;
}

// Returns the lone fragment's text, or nullopt when the contributor gives none. Along the way it
// checks that exactly one contributor was registered and that the fragment carries the name
// "skills-index" and order 100.
std::optional<std::string> index_of(const std::vector<plugin::ResolvedPlugin>& plugins,
                                    std::vector<std::string> disabled) {
  plugin_api::ExtensionRegistryBuilder builder;
  install_with(builder, plugins, config_types::SkillSelection::make(std::move(disabled)).value());
  auto registry = std::move(builder).build();
  EXPECT_EQ(registry.context_contributors().size(), 1u);
  const plugin_api::ExtensionContext ctx(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
  auto fragments = registry.context_contributors()[0]->contribute_turn_context(ctx);
  if (fragments.empty()) return std::nullopt;
  EXPECT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0].name, "skills-index");
  EXPECT_EQ(fragments[0].order, 100);
  return fragments[0].text;
}

// zeta comes before alpha, which shows that input order is kept rather than sorted by name.
TEST(SkillsIndex, ListsEnabledSkillsInPluginOrder) {
  const std::vector plugins = {plugin_with("zeta", {{"write", "Writes things"}, {"audit", ""}}),
                               plugin_with("alpha", {{"write", "Also writes"}})};
  EXPECT_EQ(index_of(plugins, {}),
            std::string(kHeader) +
                "- zeta:write — Writes things (/plugins/zeta/skills/write/SKILL.md)\n"
                "- zeta:audit —  (/plugins/zeta/skills/audit/SKILL.md)\n"
                "- alpha:write — Also writes (/plugins/alpha/skills/write/SKILL.md)\n");
}

TEST(SkillsIndex, DisabledSkillsAreLeftOut) {
  const std::vector plugins = {plugin_with("zeta", {{"write", "w"}, {"audit", "a"}}),
                               plugin_with("alpha", {{"write", "w2"}, {"audit", "a2"}})};
  // Per the expected lists: " zeta : * " has its spaces trimmed and drops every zeta skill. A bare
  // "write" drops write from every plugin. "other:write" names no present plugin, so it drops
  // nothing.
  struct Case {
    std::vector<std::string> disabled;
    std::vector<std::string> kept;
  } cases[] = {
      {{" zeta : * "}, {"alpha:write", "alpha:audit"}},
      {{"write"}, {"zeta:audit", "alpha:audit"}},
      {{"other:write"}, {"zeta:write", "zeta:audit", "alpha:write", "alpha:audit"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    for (const auto& skill : enabled_skills(plugins, config_types::SkillSelection::make(c.disabled).value())) {
      kept.push_back(skill.plugin + ":" + skill.name);
    }
    // The first disabled entry is streamed into the failure message so a failing case can be told
    // apart.
    EXPECT_EQ(kept, c.kept) << c.disabled.front();
  }
  // Disabling every skill, or having no plugins, both leave the contributor with nothing and so
  // give no fragment.
  EXPECT_EQ(index_of(plugins, {"write", "audit"}), std::nullopt);
  EXPECT_EQ(index_of({}, {}), std::nullopt);
}

}  // namespace
}  // namespace vesk::skills
