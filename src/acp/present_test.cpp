/*
 * Checks describe with the working directory "/w". One table of cases covers titles, kinds and
 * paths for many names and argument shapes. A second test checks where long headlines are cut,
 * counting characters rather than bytes.
 */
#include "acp/present.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk::acp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every call gets the id "c". The arguments must be valid JSON text, since they are parsed here,
// but they need not be an object.
protocol::ToolCall call_of(std::string name, const char* arguments) {
  return {protocol::ToolCallId("c"), std::move(name), nlohmann::ordered_json::parse(arguments)};
}

TEST(Present, TitleKindAndPathsFollowTheNameAndArguments) {
  struct Case {
    std::string name;
    const char* arguments;
    std::string title;
    PresentedKind kind;
    std::vector<std::string> paths;
  };
  // The rows cover prefix stripping ("mcp__…", "server."), exact-case matching ("Read"),
  // non-object arguments, blank and non-string values being skipped, and both path keys, absolute
  // and relative.
  const std::vector<Case> cases = {
      {"bash", R"({"command":"ls   -la\n  src"})", "bash: ls -la src", PresentedKind::execute, {}},
      {"edit", R"({"command":"   ","path":"a.txt"})", "edit: a.txt", PresentedKind::edit, {"/w/a.txt"}},
      {"read_file", R"(["x"])", "read_file", PresentedKind::read, {}},
      {"grep", R"("text")", "grep", PresentedKind::search, {}},
      {"mcp__files__read_file", R"({})", "mcp__files__read_file", PresentedKind::read, {}},
      {"server.search", R"({"query":"q"})", "server.search: q", PresentedKind::search, {}},
      {"Read", R"({})", "Read", PresentedKind::other, {}},
      {"web_search", R"({"query":7,"url":"http://x"})", "web_search: http://x", PresentedKind::fetch, {}},
      {"list_dir", R"({})", "list_dir", PresentedKind::search, {}},
      {"update_plan", R"({})", "update_plan", PresentedKind::think, {}},
      {"apply_patch", R"({})", "apply_patch", PresentedKind::edit, {}},
      {"write", R"({"path":"/etc/hosts","file_path":"notes.md"})", "write: /etc/hosts", PresentedKind::edit,
       {"/etc/hosts", "/w/notes.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    const Presented shown = describe(call_of(c.name, c.arguments), "/w");
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.kind, c.kind);
    EXPECT_EQ(shown.paths, c.paths);
  }
}

TEST(Present, LongHeadlinesAreCutTo120Characters) {
  // 500 characters exceed the limit, so the title keeps 119 and adds the ellipsis. The
  // 120-character case below is the boundary that stays whole.
  const std::string command(500, 'x');
  const Presented shown = describe(call_of("bash", ("{\"command\":\"" + command + "\"}").c_str()), "/w");
  EXPECT_EQ(shown.title, "bash: " + std::string(119, 'x') + "\u2026");
  const std::string exact(120, 'y');
  EXPECT_EQ(describe(call_of("bash", ("{\"command\":\"" + exact + "\"}").c_str()), "/w").title, "bash: " + exact);
  // Characters, not bytes.
  std::string wide;
  // Each "é" takes two bytes, so a byte count would cut too early; the expected title keeps 119
  // whole characters, which is 238 bytes.
  for (int i = 0; i < 130; ++i) wide += "\u00e9";
  const Presented cut = describe(call_of("bash", ("{\"command\":\"" + wide + "\"}").c_str()), "/w");
  std::string expected;
  for (int i = 0; i < 119; ++i) expected += "\u00e9";
  EXPECT_EQ(cut.title, "bash: " + expected + "\u2026");
}

}  // namespace
}  // namespace vesk::acp
