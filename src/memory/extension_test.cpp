/*
 * Checks the memory summary and the installed extension. The summary tests cover the full list,
 * dropping whole lines with a count of how many were dropped, and cutting the opening itself when
 * nothing else fits, staying within budget and valid UTF-8. The install test builds a registry
 * over a real directory, then checks the two tool ids, the fragment's name and order, and that the
 * fragment stays fixed after a new file appears.
 */
#include "memory/extension.hpp"

#include <gtest/gtest.h>

#include "memory/test_dir.hpp"
#include "tool/dynamic.hpp"
#include "support/utf8.hpp"

namespace vesk::memory {
namespace {

using testing::MemoryDir;

std::vector<Entry> five_entries() {
  return {{"a", "one", 1}, {"b", "two", 1}, {"c", "", 1}, {"d", "four", 1}, {"e", "five", 1}};
}

// Rendering one entry under a large budget and cutting before its line gives exactly the opening
// that summary builds for `dir`.
std::string opening_of(const std::filesystem::path& dir) {
  auto whole = summary(dir, {{"x", "", 1}}, 65536);
  return whole->substr(0, whole->find("\n- x"));
}

TEST(MemorySummary, ShowsEveryEntryWithinTheBudget) {
  auto text = summary("/m", five_entries(), 8192);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("You have persistent memory at /m. It holds durable facts"));
  EXPECT_TRUE(text->ends_with("does not change while it runs.\n\nSaved memories:\n- a: one\n- b: two\n- c\n- d: four\n- e: five"))
      << *text;
  EXPECT_TRUE(summary("/m", {}, 8192)->ends_with("while it runs.\n\nNo memories saved yet."));
  EXPECT_FALSE(summary("/m", five_entries(), 0));
}

TEST(MemorySummary, DropsWholeLinesAndSaysHowMany) {
  const std::string opening = opening_of("/m");
  // Lines longer than the trailer, so dropping one always makes room.
  std::vector<Entry> entries;
  // Each line is "- a: " plus 60 bytes, 65 bytes in all, which is longer than a trailer, so
  // dropping one more line always frees room for the trailer.
  for (const char* name : {"a", "b", "c", "d", "e"}) entries.push_back({name, std::string(60, *name), 1});
  const std::string line_a = "\n- a: " + std::string(60, 'a');
  const std::string line_b = "\n- b: " + std::string(60, 'b');
  const std::string two = opening + line_a + line_b + "\n(truncated — 3 more entries; use memory_read)";
  EXPECT_EQ(summary("/m", entries, two.size()), two);
  const std::string one = opening + line_a + "\n(truncated — 4 more entries; use memory_read)";
  // One byte less than the two-line size forces a drop to one line, and the trailer now counts 4
  // more entries.
  EXPECT_EQ(summary("/m", entries, two.size() - 1), one);
}

TEST(MemorySummary, CutsTheOpeningWhenNothingElseFits) {
  const std::string tail = "\n(truncated — 5 more entries; use memory_read)";
  // A budget of 100 bytes is smaller than the opening alone, so the fallback keeps 100 minus the
  // tail's size of the opening, then the tail, for exactly 100 bytes.
  auto small = summary("/m", five_entries(), 100);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 100u);
  EXPECT_EQ(*small, opening_of("/m").substr(0, 100 - tail.size()) + tail);
  // The budget of 20 is shorter than the tail itself, so the output is only part of the tail, cut
  // on a UTF-8 boundary.
  auto tiny = summary("/m", five_entries(), 20);
  EXPECT_LE(tiny->size(), 20u);
  EXPECT_TRUE(support::utf8::is_valid(*tiny));
}

TEST(MemoryExtension, InstallsToolsAndAFixedSummary) {
  MemoryDir dir;
  // The heading marks are stripped, so the entry is listed as "note: Remember this".
  dir.put("note.md", "# Remember this\n");
  plugin_api::ExtensionRegistryBuilder builder;
  install(builder, dir.root(), config_types::MemoryConfig{});
  auto registry = std::move(builder).build();
  ASSERT_EQ(registry.tool_contributors().size(), 1u);
  ASSERT_EQ(registry.context_contributors().size(), 1u);

  const plugin_api::ExtensionContext ctx(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
  auto tools = registry.tool_contributors()[0]->tools(ctx);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->id(), "memory_read");
  EXPECT_EQ(tools[1]->id(), "memory_write");

  auto before = registry.context_contributors()[0]->contribute_turn_context(ctx);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].name, "memory");
  EXPECT_EQ(before[0].order, 60);
  EXPECT_TRUE(before[0].text.ends_with("Saved memories:\n- note: Remember this"));
  dir.put("later.md", "new");
  // A file added after install leaves the fragment unchanged, because the summary was taken once
  // at install time.
  EXPECT_EQ(registry.context_contributors()[0]->contribute_turn_context(ctx), before);
}

}  // namespace
}  // namespace vesk::memory
