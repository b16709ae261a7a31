#include "cli/help.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every page in both forms, checked against a file reviewed by hand: a change
// to any help text shows up there as a diff (VESK_UPDATE_GOLDEN=1 rewrites it).
TEST(Help, EveryPageMatchesTheGoldenFile) {
  std::vector<const CommandSpec*> path{&definition()};
  std::string pages;
  walk(path, [&pages](const std::vector<const CommandSpec*>& p) {
    std::string name;
    for (const CommandSpec* level : p) name += (name.empty() ? "" : " ") + std::string(level->name);
    for (bool long_form : {false, true}) {
      pages += "==== " + name + (long_form ? " --help" : " -h") + " ====\n";
      pages += render_help(p, long_form);
    }
  });
  const auto golden = std::filesystem::path(VESK_TESTDATA_DIR) / "help_pages.txt";
  if (std::getenv("VESK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << pages;
  EXPECT_EQ(pages, slurp(golden));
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
