/*
 * Checks which files named_files finds and pinnable keeps, both for stdio MCP commands and for a
 * hook's shell command. The workspace is temporary, with vesk's home beside it. The fixture writes
 * every file before each test. pinned() reports the kept files relative to the temporary
 * directory, so the expectations do not depend on where it lives.
 */
#include "plugin/program_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugin/plugin_test_dir.hpp"

namespace vesk::plugin {
namespace {

namespace fs = std::filesystem;
using testing::PluginTestDir;

// The temporary paths are absolute, so from_bytes is expected to accept them here.
paths::AbsPath abs_of(const fs::path& path) { return paths::AbsPath::from_bytes(path.string()).value(); }

// A workspace holding a server script, its data, a built program, a script
// with no name to tell it by, and vesk's home with an installed plugin.
class PinnedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("ws/tools/server.sh", "echo serve\n");
    dir_.write("ws/tools/data.sqlite", "rows");
    dir_.write("ws/tools/runner", "#!/bin/sh\necho run\n");
    dir_.write("ws/.vesk/server.py", "print()\n");
    ::chmod(dir_.write("ws/bin/server", "\x7f" "ELF").c_str(), 0755);
    dir_.write("ws/.claude/plugins/p/check.sh", "exit 0\n");
    dir_.write("ws/.claude/plugins/p/lint.py", "pass\n");
    // This file lies inside vesk's home, so it must never be pinned even when named.
    dir_.write("home/plugins/x/run.sh", "exit 0\n");
  }

  std::vector<std::string> pinned(const std::vector<fs::path>& named) const {
    std::vector<std::string> out;
    for (const auto& file : named) {
      // Every check uses dir_/home as vesk's home.
      if (pinnable(file, dir_ / "home")) out.push_back(file.lexically_relative(dir_.path()).string());
    }
    return out;
  }

  PluginTestDir dir_;
};

TEST_F(PinnedFiles, ProgramsOnTheCommandLineThatThisUserCouldChange) {
  const fs::path root = dir_ / "ws/.vesk";
  const std::string home = (dir_ / "home").string();
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {"sh", {"../tools/server.sh"}, {"ws/tools/server.sh"}},
      {"python3", {"server.py"}, {"ws/.vesk/server.py"}},
      {"python3", {"-m", "server"}, {}},
      {"../bin/server", {}, {"ws/bin/server"}},
      {"sh", {"../tools/runner"}, {"ws/tools/runner"}},
      {"sqlite-mcp", {"--db", "../tools/data.sqlite", "--db=../tools/data.sqlite"}, {}},
      {"node", {"--require=../tools/server.sh"}, {"ws/tools/server.sh"}},
      {"sh", {"../tools/missing.sh"}, {}},
      {"sh", {home + "/plugins/x/run.sh"}, {}},
  };
  // Expected results: "-m server" names no file in the start directory; data.sqlite is named twice
  // but is no program; missing.sh does not exist; run.sh lies in vesk's home.
  for (const auto& c : cases) {
    const McpTransport transport{McpTransport::Stdio{c.command, c.args, {}}};
    EXPECT_EQ(pinned(named_files(transport, root)), c.expected) << c.command;
  }
  // An HTTP transport names no local files.
  EXPECT_TRUE(named_files(McpTransport{McpTransport::Http{"http://127.0.0.1:1/", {}}}, root).empty());
  // Only a user who can write the system's programs could have them changed.
  if (::geteuid() != 0) {
    // Only server.sh is expected here, since /bin/sh is not writable for a non-root user.
    EXPECT_TRUE(pinned(named_files(McpTransport{McpTransport::Stdio{"/bin/sh", {"../tools/server.sh"}, {}}}, root)) ==
                std::vector<std::string>{"ws/tools/server.sh"});
  }
}

TEST_F(PinnedFiles, TheWordsOfAHooksShellCommand) {
  const fs::path root = dir_ / "ws/.claude/plugins/p";
  // The quotes drop out, both root variables expand, and "&&", "|" and ";" split the words.
  // "LINT=lint.py" yields lint.py through the '=' rule as a bare file in the root. "cat" matches
  // no file, data.sqlite is no program, and runner is kept even though it is quoted.
  ResolvedHook hook{"p", HookEvent::of(HookEvent::Kind::PreToolUse),
                    "sh \"${CLAUDE_PLUGIN_ROOT}/check.sh\" && LINT=lint.py $VESK_PLUGIN_ROOT/../../../bin/server|cat "
                    "../../../tools/data.sqlite; '../../../tools/runner'",
                    "", abs_of(root), std::nullopt};
  // The order follows first mention in the command.
  EXPECT_EQ(pinned(named_files(hook)), (std::vector<std::string>{"ws/.claude/plugins/p/check.sh",
                                                                  "ws/.claude/plugins/p/lint.py", "ws/bin/server",
                                                                  "ws/tools/runner"}));
}

}  // namespace
}  // namespace vesk::plugin
