#include "mcp/config_file.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace vesk::mcp {
namespace {

namespace fs = std::filesystem;

// Which words of a command, or stretches of them, are found from the
// directory the server runs in: those that read as a relative path, and
// those that name an entry, or one to be made in a directory, in one of the
// directories looked in (where it runs, where the person typed it).
TEST(McpRelativePaths, OnlyWordsThatReadAsPathsOrNameAnEntry) {
  test_support::TempDir runs_in;
  test_support::TempDir typed_in;
  fs::create_directories(runs_in.path() / "tools");
  std::ofstream(runs_in.path() / "tools/calc.py") << "";
  std::ofstream(typed_in.path() / "server.py") << "";
  fs::create_directories(typed_in.path() / "notes");
  fs::create_directories(runs_in.path() / "my data");
  const std::vector<fs::path> dirs = {runs_in.path(), typed_in.path()};
  std::string long_script;
  while (long_script.size() < 100000) long_script += "import os, sys\nprint(os.getcwd(), sys.argv[1:])\n";
  long_script += "open('tools/calc.py')  # reads tools/calc.py, writes ./x\n";
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"npx", {"-y", "@modelcontextprotocol/server-filesystem", "/home/someone/notes"}, {}},
      {"npx", {"-y", "@modelcontextprotocol/server-filesystem", "notes"}, {"notes"}},
      // Names that lead into no directory there, however many slashes.
      {"uvx", {"mcp-server-git", "--repository", "owner/repo", "@scope/package", "data/x.db", "absent.py"}, {}},
      {"python3",
       {"tools/calc.py", "server.py", "./data/x.db", "../up", ".", ".."},
       {"tools/calc.py", "server.py", "./data/x.db", "../up", ".", ".."}},
      // A name that does lead into one counts.
      {"serve", {"notes/owner"}, {"notes/owner"}},
      // A file still to be made counts when its directory is there; one with
      // no directory part only when it is there itself, and no name longer
      // than a directory can hold is made.
      {"serve",
       {"tools/new.db", "new.db", "my data/new.db", "absent/new.db", "tools/" + std::string(NAME_MAX + 1, 'x')},
       {"tools/new.db", "my data/new.db"}},
      // A path joined to an option or to another is read alone; one with a
      // blank is read whole where it is there.
      {"./serve", {"--root=./x", "$HOME/x", "~/notes", "http://host/a/b", "a b/c"}, {"./serve", "./x"}},
      {"serve",
       {"--db=tools/calc.py", "--in=notes,tools/new.db", "-d=/abs/x,notes", "./my data"},
       {"tools/calc.py", "notes", "tools/new.db", "./my data"}},
      // An address holds no path, whatever its stretches name.
      {"serve", {"notes://host/a", "--url=http://host/tools/x"}, {}},
      // A long script is read to its end, and what it names twice is told once.
      {"python3", {"-c", long_script, "tools/calc.py"}, {"tools/calc.py", "./x"}},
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

// The loose test behind "it runs in …" after a failed start: any stretch
// that may begin a relative path and holds a slash or a script's name.
TEST(McpRelativePaths, AnyWordWithASlashOrAScriptNameMayBeOne) {
  using Stdio = plugin::McpTransport::Stdio;
  EXPECT_TRUE(may_name_relative_paths(Stdio{"sh", {"tools/absent.sh"}, {}}));
  EXPECT_TRUE(may_name_relative_paths(Stdio{"python3", {"server.py"}, {}}));
  EXPECT_TRUE(may_name_relative_paths(Stdio{"bin/serve", {}, {}}));
  EXPECT_TRUE(may_name_relative_paths(Stdio{"serve", {"--f=a/b"}, {}}));
  EXPECT_TRUE(may_name_relative_paths(Stdio{"serve", {"--script=run.py,x"}, {}}));
  EXPECT_FALSE(may_name_relative_paths(
      Stdio{"xcrun", {"mcpbridge", "/abs/x.py", "--f=/abs/b.py", "~/x.py", "--url=http://host/a.py"}, {}}));
}

}  // namespace
}  // namespace vesk::mcp
