/*
 * Checks which paths code_paths marks as code for stdio MCP servers and for a hook, in a throwaway
 * workspace built fresh for each test. Each case starts a server whose root and plugin root are
 * both `ws/p`, turns `@WS@` into the workspace path, and compares the entries found below the
 * workspace as sorted relative strings. Paths outside the workspace, such as `/usr/bin` from a
 * PATH, are dropped before the comparison, so only what the workspace contributes is checked.
 */
#include "plugin/code_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "plugin/plugin_test_dir.hpp"
#include "plugin/resolve.hpp"

namespace vesk::plugin {
namespace {

namespace fs = std::filesystem;
using testing::PluginTestDir;

// A workspace with the code a server or hook may load: scripts beside one
// another, one with no extension, a sourced file, a package, a program on a
// PATH of the workspace, a file a variable names, a virtual environment.
class CodePaths : public ::testing::Test {
 protected:
  // Each file here is something at least one case below expects to see covered, or to see left
  // out; `pkg` lies under `ws/p` so that `-m pkg.main`, run from the server root `ws/p`, finds it.
  void SetUp() override {
    dir_.write("ws/tools/srv.py", "import helper\n");
    dir_.write("ws/tools/helper.py", "pass\n");
    dir_.write("ws/tools/serve", "pass\n");
    dir_.write("ws/tools/env.sh", "true\n");
    dir_.write("ws/p/pkg/__init__.py", "");
    dir_.write("ws/bin/mysrv", "exit 0\n");
    dir_.write("ws/cfg/env.sh", "true\n");
    dir_.write("ws/.venv/pyvenv.cfg", "home = /usr/bin\n");
    dir_.write("ws/.venv/bin/python", "");
    dir_.write("ws/top.py", "");
  }

  // The covered entries below the workspace, relative, "/" after a directory.
  std::vector<std::string> covered(const std::vector<CodePath>& code) const {
    std::vector<std::string> out;
    const fs::path ws = dir_ / "ws";
    for (const auto& c : code) {
      auto rel = c.path.lexically_relative(ws);
      // An empty relative path is the workspace itself, and a leading `..` means the entry lies
      // outside it; both are skipped.
      if (rel.empty() || rel.native().starts_with("..")) continue;
      out.push_back(rel.string() + (c.directory ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The server has its own root, so code_paths looks only from `ws/p` and never falls back to the
  // plugin root or the process's working directory.
  std::vector<std::string> server(const std::string& command, std::vector<std::string> args, NamedValues env = {}) {
    for (auto& a : args) a = replace_ws(a);
    for (auto& [k, v] : env) v = replace_ws(v);
    ResolvedMcpServer s{"p", "srv", McpTransport{McpTransport::Stdio{replace_ws(command), args, env}},
                        (dir_ / "ws/p").string(), false};
    return covered(code_paths(s, dir_ / "ws/p"));
  }

  std::string replace_ws(std::string text) const {
    // Replaces every `@WS@`, not just the first, because a shell command may name the workspace
    // more than once.
    for (std::size_t at; (at = text.find("@WS@")) != std::string::npos;) text.replace(at, 4, (dir_ / "ws").string());
    return text;
  }

  PluginTestDir dir_;
};

TEST_F(CodePaths, WhatAServerLoadsItsCodeFrom) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    NamedValues env;
    std::vector<std::string> expected;
  } cases[] = {
      {"python3", {"@WS@/tools/srv.py"}, {}, {"tools/", "tools/srv.py"}},
      {"python3", {"@WS@/tools/serve"}, {}, {"tools/", "tools/serve"}},
      {"sh", {"-c", ". @WS@/tools/env.sh; exit 0"}, {}, {"tools/", "tools/env.sh"}},
      {"python3", {"-m", "pkg.main"}, {}, {"p/", "p/pkg/"}},
      {"mysrv", {}, {{"PATH", "@WS@/bin:/usr/bin"}}, {"bin/"}},
      {"bash", {"-c", "exit 0"}, {{"BASH_ENV", "@WS@/cfg/env.sh"}}, {"cfg/", "cfg/env.sh"}},
      {"@WS@/.venv/bin/python", {"-c", "pass"}, {}, {".venv/", ".venv/bin/", ".venv/bin/python"}},
      {"bash", {"-c", "exit 0"}, {{"ENV", "@WS@/cfg/absent.sh"}}, {"cfg/", "cfg/absent.sh"}},
  };
  // In the `mysrv` case only `bin/` is expected: the program found on PATH is recorded as a load
  // of that directory, not as its own entry. In the `absent.sh` case a file a variable names is
  // covered even though it does not exist, since its directory does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + (c.args.empty() ? "" : c.args.front()));
    EXPECT_EQ(server(c.command, c.args, c.env), c.expected);
  }
}

TEST_F(CodePaths, ADirectoryNamesWhatInItTheProgramMayLoad) {
  dir_.write("ws/pkg2/__init__.py", "");
  ResolvedMcpServer s{"p", "srv", McpTransport{McpTransport::Stdio{"python3", {"top.py"}, {}}}, (dir_ / "ws").string(),
                      false};
  const auto code = code_paths(s, dir_ / "ws");
  // `top.py` has no `/`, but it exists in the server root `ws`, so the root is covered as a
  // directory, and because the test user may write to it, it lists its loads.
  auto ws = std::find_if(code.begin(), code.end(), [&](const CodePath& c) { return c.path == dir_ / "ws"; });
  ASSERT_NE(ws, code.end());
  EXPECT_TRUE(ws->directory);
  auto loads = ws->loads;
  std::sort(loads.begin(), loads.end());
  // `pkg2` counts because it holds `__init__.py`. `top.py` appears once even though it is both the
  // named file and a script found in the listing.
  EXPECT_EQ(loads, (std::vector<fs::path>{dir_ / "ws/pkg2", dir_ / "ws/top.py"}));
}

TEST_F(CodePaths, AHookLoadsFromBesideItsScript) {
  dir_.write("ws/.claude/plugins/p4/hook.sh", ". ./lib.sh\n");
  ResolvedHook hook{"p4",
                    HookEvent::of(HookEvent::Kind::PreToolUse),
                    "sh ${CLAUDE_PLUGIN_ROOT}/hook.sh",
                    "",
                    paths::AbsPath::from_bytes((dir_ / "ws/.claude/plugins/p4").string()).value(),
                    std::nullopt};
  // The hook's script is not opened, so the `./lib.sh` it sources is not expected; only the
  // command line and the directory it names are covered.
  EXPECT_EQ(covered(code_paths(hook)), (std::vector<std::string>{".claude/plugins/p4/", ".claude/plugins/p4/hook.sh"}));
}

}  // namespace
}  // namespace vesk::plugin
