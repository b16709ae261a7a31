#include "cli/help.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Calls `visit(path)` for every command of the definition.
template <class F>
void walk(std::vector<const CommandSpec*>& path, F&& visit) {
  visit(path);
  for (const CommandSpec& sub : path.back()->subcommands) {
    path.push_back(&sub);
    walk(path, visit);
    path.pop_back();
  }
}

TEST(Help, EveryTextOfTheDefinitionIsShownWordForWord) {
  std::vector<const CommandSpec*> path{&definition()};
  int pages = 0;
  walk(path, [&pages](const std::vector<const CommandSpec*>& p) {
    const CommandSpec& cmd = *p.back();
    const std::string brief = render_help(p, false);
    const std::string full = render_help(p, true);
    ++pages;
    EXPECT_TRUE(brief.starts_with(std::string(cmd.about) + "\n")) << cmd.name;
    const std::string_view long_about = cmd.long_about.empty() ? cmd.about : cmd.long_about;
    EXPECT_TRUE(full.starts_with(std::string(long_about) + "\n")) << cmd.name;
    for (const CommandSpec& sub : cmd.subcommands) {
      if (sub.hidden) {
        EXPECT_THAT(brief, Not(HasSubstr("  " + std::string(sub.name) + "  ")));
      } else {
        const std::string line = "\n  " + std::string(sub.name) + " ";
        const auto at = brief.find(line);
        ASSERT_NE(at, std::string::npos) << sub.name;
        const auto end = brief.find('\n', at + 1);
        EXPECT_TRUE(brief.substr(at, end - at).ends_with("  " + std::string(sub.about))) << sub.name;
      }
    }
    for (const CommandSpec* level : {p.front(), p.back()}) {
      for (const ArgSpec& arg : level->args) {
        EXPECT_THAT(brief, HasSubstr(std::string(arg.help))) << cmd.name << " " << arg.id;
        std::string_view long_help = arg.long_help.empty() ? arg.help : arg.long_help;
        // The long form indents each line of a paragraph.
        std::string indented;
        for (char c : long_help) {
          indented.push_back(c);
          if (c == '\n') indented += "          ";
        }
        std::string expected = "          " + indented;
        std::string::size_type pos;
        while ((pos = expected.find("          \n")) != std::string::npos) expected.erase(pos, 10);
        EXPECT_THAT(full, HasSubstr(expected)) << cmd.name << " " << arg.id;
        for (const ValueWord& w : arg.words) {
          EXPECT_THAT(full, HasSubstr("- " + std::string(w.word) + ": " + std::string(w.help) + "\n"));
        }
      }
    }
    if (!cmd.after_help.empty()) {
      EXPECT_TRUE(brief.ends_with("\n" + std::string(cmd.after_help) + "\n"));
      EXPECT_TRUE(full.ends_with("\n" + std::string(cmd.after_help) + "\n"));
    }
  });
  EXPECT_EQ(pages, 1 + 10 + 1 + 8 + 7);
}

TEST(Help, UsageLines) {
  const CommandSpec& root = definition();
  auto find = [](const CommandSpec& parent, std::string_view name) -> const CommandSpec* {
    for (const CommandSpec& s : parent.subcommands) {
      if (s.name == name) return &s;
    }
    return nullptr;
  };
  const CommandSpec* mcp = find(root, "mcp");
  const CommandSpec* plugin = find(root, "plugin");
  const std::vector<std::pair<std::vector<const CommandSpec*>, std::string>> cases = {
      {{&root}, "vesk [OPTIONS] [COMMAND]"},
      {{&root, find(root, "exec")}, "vesk exec [OPTIONS] [PROMPT]"},
      {{&root, find(root, "agent")}, "vesk agent [OPTIONS] <COMMAND>"},
      {{&root, mcp, find(*mcp, "add")}, "vesk mcp add [OPTIONS] <NAME> [URL] [-- <COMMAND>...]"},
      {{&root, plugin, find(*plugin, "add")}, "vesk plugin add [OPTIONS] <SOURCE>"},
      {{&root, find(root, "doctor")}, "vesk doctor [OPTIONS]"},
  };
  for (const auto& [path, usage] : cases) EXPECT_EQ(usage_line(path), usage);
}

TEST(Help, VersionOnlyAtTheRoot) {
  const CommandSpec& root = definition();
  std::vector<const CommandSpec*> exec{&root, &root.subcommands[2]};
  EXPECT_THAT(render_help(std::vector<const CommandSpec*>{&root}, false), HasSubstr("-V, --version"));
  EXPECT_THAT(render_help(exec, false), Not(HasSubstr("--version")));
}

}  // namespace
}  // namespace vesk::cli
