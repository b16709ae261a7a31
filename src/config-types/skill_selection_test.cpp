/*
 * Table-driven tests of SkillSelection. make() must keep accepted lists unchanged and must name
 * the first bad entry. is_disabled() must follow the first entry that matches.
 */
#include "config-types/skill_selection.hpp"

#include <gtest/gtest.h>

namespace vesk::config_types {
namespace {

TEST(SkillSelection, MakeRefusesBlankEntriesAndMissingSides) {
  struct Case {
    std::vector<std::string> entries;
    const char* error;  // nullptr: accepted
  };
  // A no-break space followed by a tab counts as blank to trim_white_space. The last row shows
  // debug_quoted escaping both the quote and the tab in the message.
  const Case cases[] = {
      {{}, nullptr},
      {{"a:b:c", "p:*", "name", " p : x "}, nullptr},
      {{"ok", "  "}, "skills.disabled has an empty entry; write plugin:name, name, or plugin:*"},
      {{"\u00a0\t"}, "skills.disabled has an empty entry; write plugin:name, name, or plugin:*"},
      {{"tools:"}, "skills.disabled entry \"tools:\" is missing a side of its `plugin:name`"},
      {{":tools"}, "skills.disabled entry \":tools\" is missing a side of its `plugin:name`"},
      {{" : x"}, "skills.disabled entry \" : x\" is missing a side of its `plugin:name`"},
      {{"a\"b:\t"}, "skills.disabled entry \"a\\\"b:\\t\" is missing a side of its `plugin:name`"},
  };
  for (const auto& c : cases) {
    auto r = SkillSelection::make(c.entries);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->entries(), c.entries);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SkillSelection, IsDisabledFollowsTheFirstMatchingEntry) {
  struct Case {
    std::vector<std::string> entries;
    const char* plugin;
    const char* name;
    bool disabled;
  };
  // A lone "*" has no colon, so it is a bare name and withholds only a skill literally named "*".
  // Matching is case-sensitive, so "X" misses "x".
  const Case cases[] = {
      {{}, "p", "x", false},
      {{" p : x "}, "p", "x", true},
      {{" p : x "}, "q", "x", false},
      {{"p:*"}, "p", "anything", true},
      {{"p:*"}, "q", "anything", false},
      {{"x"}, "any", "x", true},
      {{"*"}, "p", "x", false},
      {{"*"}, "p", "*", true},
      {{"X"}, "p", "x", false},
      {{"a:b:c"}, "a", "b:c", true},
      {{"q:x", "x"}, "p", "x", true},
  };
  for (const auto& c : cases) {
    auto selection = SkillSelection::make(c.entries);
    ASSERT_TRUE(selection.has_value());
    // The failure text shows only the first entry, which is enough for the one-entry rows.
    EXPECT_EQ(selection->is_disabled(c.plugin, c.name), c.disabled)
        << c.plugin << ":" << c.name << " with " << (c.entries.empty() ? "" : c.entries[0]);
  }
}

}  // namespace
}  // namespace vesk::config_types
