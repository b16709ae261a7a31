#include "mcp/config_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace vesk::mcp {
namespace {

namespace fs = std::filesystem;

// Which words of a command are found from the directory the server runs in:
// those that read as a relative path, and those that name an entry in one of
// the directories looked in (where it runs, where the person typed it).
TEST(McpRelativePaths, OnlyWordsThatReadAsPathsOrNameAnEntry) {
  test_support::TempDir runs_in;
  test_support::TempDir typed_in;
  fs::create_directories(runs_in.path() / "tools");
  std::ofstream(runs_in.path() / "tools/calc.py") << "";
  std::ofstream(typed_in.path() / "server.py") << "";
  fs::create_directories(typed_in.path() / "notes");
  const std::vector<fs::path> dirs = {runs_in.path(), typed_in.path()};
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"npx", {"-y", "@modelcontextprotocol/server-filesystem", "/home/someone/notes"}, {}},
      {"npx", {"-y", "@modelcontextprotocol/server-filesystem", "notes"}, {"notes"}},
      {"uvx", {"mcp-server-git", "--repository", "owner/repo", "data/x.db", "absent.py"}, {}},
      {"python3",
       {"tools/calc.py", "server.py", "./data/x.db", "../up", ".", ".."},
       {"tools/calc.py", "server.py", "./data/x.db", "../up", ".", ".."}},
      {"./serve", {"--root=./x", "$HOME/x", "~/notes", "http://host/a/b", "a b/c"}, {"./serve"}},
      {"bin/serve", {}, {"bin/serve"}},
      {"~/bin/serve", {}, {}},
      {"/usr/bin/serve", {"tools"}, {"tools"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const plugin::McpTransport::Stdio stdio{c.command, c.args, {}};
    EXPECT_EQ(relative_paths(stdio, dirs), c.paths);
  }
  // With nowhere to look, only the words that read as paths are.
  const plugin::McpTransport::Stdio stdio{"python3", {"tools/calc.py", "./x"}, {}};
  EXPECT_EQ(relative_paths(stdio, {}), std::vector<std::string>{"./x"});
}

// The loose test behind "it runs in …" after a failed start.
TEST(McpRelativePaths, AnyWordWithASlashOrAScriptNameMayBeOne) {
  using Stdio = plugin::McpTransport::Stdio;
  EXPECT_TRUE(may_name_relative_paths(Stdio{"sh", {"tools/absent.sh"}, {}}));
  EXPECT_TRUE(may_name_relative_paths(Stdio{"python3", {"server.py"}, {}}));
  EXPECT_TRUE(may_name_relative_paths(Stdio{"bin/serve", {}, {}}));
  EXPECT_FALSE(may_name_relative_paths(Stdio{"xcrun", {"mcpbridge", "/abs/x.py", "--f=a/b", "~/x.py"}, {}}));
}

}  // namespace
}  // namespace vesk::mcp
