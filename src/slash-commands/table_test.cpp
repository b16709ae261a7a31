/*
 * Checks how the table orders its rows, when it qualifies plugin names, and how prefix and exact
 * lookup behave.
 */
#include "slash-commands/table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::slash_commands {
namespace {

std::vector<std::string> slash_names(const std::vector<const SlashCommand*>& rows) {
  std::vector<std::string> names;
  for (const auto* row : rows) names.push_back(row->name);
  return names;
}

std::vector<std::string> slash_names(const SlashCommands& table) {
  std::vector<std::string> names;
  for (const auto& row : table.rows()) names.push_back(row.name);
  return names;
}

TEST(SlashTable, BuiltInRowsAreSortedByName) {
  SlashCommands table;
  // The 17 built-in rows come out in byte order, so "plan" sorts before "plan-view", and
  // "show-plan" sorts among the s names.
  EXPECT_EQ(slash_names(table),
            (std::vector<std::string>{"clear", "copy", "effort", "export", "fast", "help", "loop", "mcp", "model", "new",
                                      "plan", "plan-view", "provider", "quit", "show-plan", "subagents", "view-plan"}));
  ASSERT_NE(table.find("show-plan"), nullptr);
  EXPECT_EQ(table.find("show-plan")->action, Action(Kind::view_plan));
  EXPECT_EQ(table.find("new")->description, "start a new session — history, usage, and the transcript all reset");
  // find is case-sensitive, so "Help" matches nothing.
  EXPECT_EQ(table.find("Help"), nullptr);
}

TEST(SlashTable, PluginNamesAreQualifiedOnlyWhenTheyClash) {
  SlashCommands table({
      {"b", "review", "b reviews", "/p/b.md", false},
      {"a", "review", "a reviews", "/p/a.md", false},
      {"p", "help", "p helps", "/p/help.md", false},
      {"p", "a", "lone", "/p/lone.md", true},
      {"z", "pdf", "skill", "/p/pdf.md", true},
  });
  const auto names = slash_names(table);
  // 17 built-in rows plus 5 plugin rows makes 22. The plugin rows start at index 17, and "a" from
  // plugin p stays bare because nothing else is named "a".
  ASSERT_EQ(names.size(), 22u);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 17, names.end()),
            (std::vector<std::string>{"a", "a:review", "b:review", "p:help", "pdf"}));
  const auto* helps = table.find("p:help");
  ASSERT_NE(helps, nullptr);
  EXPECT_EQ(helps->plugin, "p");
  EXPECT_EQ(helps->action, Action(PromptAction{"/p/help.md", false}));
  EXPECT_EQ(table.find("help")->action, Action(Kind::help));
  // Both review commands were qualified, so no row keeps the bare name.
  EXPECT_EQ(table.find("review"), nullptr);
  EXPECT_EQ(table.find("pdf")->action, Action(PromptAction{"/p/pdf.md", true}));
}

TEST(SlashTable, MatchingKeepsTableOrder) {
  SlashCommands table({{"x", "pdf", "", "/f.md", true}, {"x", "Plan", "", "/g.md", false}});
  // "Plan" is not matched by "p" because matching is case-sensitive. "pdf" comes last because
  // plugin rows sort after every built-in row.
  EXPECT_EQ(slash_names(table.matching("p")), (std::vector<std::string>{"plan", "plan-view", "provider", "pdf"}));
  // The empty prefix matches all 17 built-in rows plus the 2 plugin rows.
  EXPECT_EQ(table.matching("").size(), 19u);
  EXPECT_TRUE(table.matching("plan-views").empty());
}

}  // namespace
}  // namespace vesk::slash_commands
