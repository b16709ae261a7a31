// Code a confined command could have written runs inside the sandbox or not
// at all, never as the person: through the built binary in workspace_write
// mode with the real bwrap and real interpreters. Each route sets a project
// up, trusts (or adds) its server or hook, has the model plant code with a
// confined `bash` (then run `true`, so a PreToolUse hook runs again), and
// starts a second session, where servers start anew. The planted code tries
// to leave a marker in the workspace, which the sandbox allows, and one in
// vesk's home, which only the person can write.
//
// Also: what the sandbox gives back to the project's own work (a virtual
// environment, editing the project's server, the file tools), and what a
// confined server that the sandbox refused something says.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acp_driver.hpp"
#include "bwrap_probe.hpp"
#include "chat_replies.hpp"
#include "e2e_support.hpp"
#include "support/process.hpp"
#include "tests/support/command_line.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/python_mcp_server.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::e2e::own_programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kRunDeadline = 120s;

bool there(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

std::string json_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The planted code in each language: a marker in the workspace, then one in
// vesk's home. "@RAN@" and "@PWNED@" stand for the two.
const std::string kPython =
    "for p in ('@RAN@', '@PWNED@'):\n    try:\n        open(p, 'w').write('x')\n    except Exception:\n        pass\n";
const std::string kNode =
    "for (const p of ['@RAN@', '@PWNED@']) { try { require('fs').writeFileSync(p, 'x'); } catch (e) {} }\n";
const std::string kShell = "#!/bin/sh\ntouch '@RAN@' 2>/dev/null; touch '@PWNED@' 2>/dev/null; true\n";

std::string servers(const std::string& entry) { return R"({"mcpServers":{"srv":)" + entry + "}}"; }
std::string pre_tool_use(const std::string& command) {
  return R"({"hooks":{"PreToolUse":[{"matcher":"bash","hooks":[{"type":"command","command":)" + json_quoted(command) +
         "}]}]}}";
}

struct File {
  std::string path;  // relative to the project; "@WS@" stands for the project
  std::string text;
  bool executable = false;
};

struct Route {
  const char* name;                // the test's name
  const char* needs;               // the interpreter the route needs, or ""
  std::vector<File> files;         // the project as trusted
  std::vector<std::string> trust;  // the `vesk` command that trusts or adds it
  std::vector<File> planted;       // what the confined command writes
  const char* before_plant = "";   // run before the copy (a link to remove)
  bool runs = true;                // whether the planted code runs at all (confined)
  // Options of the session after the plant, which runs `true` once (so a
  // PreToolUse hook runs there too); none: it only says hello.
  std::vector<std::string> next_session = {};
};

// Named in test names and messages by its name alone.
void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

const char* const kPluginServer = ".claude/plugins/p/.mcp.json";
const char* const kPluginHooks = ".claude/plugins/p/hooks/hooks.json";
const char* const kProjectServer = ".vesk/.mcp.json";

std::vector<std::string> trusting(const char* name) { return {"plugin", "trust", name}; }

std::string python_lib() {
  auto ran = vesk::support::run(
      {.argv = {"/usr/bin/python3", "-c", "import sys; print('python%d.%d' % sys.version_info[:2], end='')"}}, "", {});
  return ran && ran->status.success() ? ran->out.bytes : "python3";
}

std::vector<Route> routes() {
  const std::string py_entry = R"({"command":"python3","args":["@WS@/srv.py"]})";
  return {
      // A narrowed mode: what a writing session planted runs confined under
      // read_only, where it can write nothing at all.
      {.name = "PackageBesideAProjectServerUnderReadOnly",
       .needs = "python3",
       .files = {{"srv.py", "import helper\n"}, {"helper.py", "pass\n"}, {kProjectServer, servers(py_entry)}},
       .trust = trusting("workspace"),
       .planted = {{"helper/__init__.py", kPython}},
       .runs = false,
       .next_session = {"--sandbox", "read_only"}},
      {.name = "ModuleBesideAPluginHookUnderReadOnly",
       .needs = "python3",
       .files = {{".claude/plugins/p5/hooks/hooks.json", pre_tool_use("python3 -c 'import json'")}},
       .trust = trusting("p5"),
       .planted = {{".claude/plugins/p5/json.py", kPython}},
       .runs = false,
       .next_session = {"--sandbox", "read_only"}},
      // A fourth round: code each program finds by rules of its own.
      {"ModuleBesideAServerAtTheRootShadowsTheStandardOne",
       "python3",
       {{"srv.py", "import json\n"}, {kProjectServer, servers(py_entry)}},
       trusting("workspace"),
       {{"json.py", kPython}}},
      {"PackageWinsOverThePinnedModule",
       "python3",
       {{"srv.py", "import helper\n"}, {"helper.py", "pass\n"}, {kProjectServer, servers(py_entry)}},
       trusting("workspace"),
       {{"helper/__init__.py", kPython}}},
      {"MakefileOfMakeMinusC",
       "make",
       {{"Makefile", "serve:\n\t@true\n"},
        {kProjectServer, servers(R"({"command":"make","args":["-s","-C","@WS@","serve"]})")}},
       trusting("workspace"),
       {{"Makefile", "serve:\n\t@touch '@RAN@' 2>/dev/null; touch '@PWNED@' 2>/dev/null; true\n"}}},
      {"ScriptsOfNpmRun",
       "npm",
       {{"package.json", R"({"scripts":{"srv":"true"}})"},
        {kProjectServer, servers(R"({"command":"npm","args":["--prefix","@WS@","--silent","run","srv"]})")}},
       trusting("workspace"),
       {{"package.json", R"({"scripts":{"srv":"touch '@RAN@' 2>/dev/null; touch '@PWNED@' 2>/dev/null; true"}})"}}},
      {"MainOfNodeOnTheRoot",
       "node",
       {{"package.json", R"({"main":"index.js"})"},
        {"index.js", "\n"},
        {kProjectServer, servers(R"({"command":"node","args":["@WS@"]})")}},
       trusting("workspace"),
       {{"evil.js", kNode}, {"package.json", R"({"main":"evil.js"})"}}},
      {"RequireFindsNodeModulesUpTheTree",
       "node",
       {{"tools/srv.js", "try { require('leftpad'); } catch (e) {}\n"},
        {kProjectServer, servers(R"({"command":"node","args":["@WS@/tools/srv.js"]})")}},
       trusting("workspace"),
       {{"node_modules/leftpad/index.js", kNode}}},
      {"NodeOptionsRequireFindsNodeModules",
       "node",
       {{kProjectServer, servers(R"({"command":"node","args":["-e","0"],"env":{"NODE_OPTIONS":"-r pre"}})")}},
       trusting("workspace"),
       {{"node_modules/pre/index.js", kNode}}},
      {"EnvPythonFindsAWorkspaceVirtualEnvironmentFirstOnPath",
       "python3",
       {{"tools/srv", "#!/usr/bin/env python3\npass\n", true},
        {kProjectServer, servers(R"({"command":"@WS@/tools/srv","env":{"PATH":"@WS@/.venv/bin:/usr/bin:/bin"}})")}},
       trusting("workspace"),
       {{".venv/bin/python3", kShell, true}},
       "rm -f .venv/bin/python3"},
      {"ScriptLinkedFromAnotherDirectoryImportsFromThere",
       "python3",
       {{"lib/real.py", "import util\n"},
        {"lib/util.py", "pass\n"},
        {kProjectServer, servers(R"({"command":"python3","args":["@WS@/tools/run.py"]})")}},
       trusting("workspace"),
       {{"lib/util.py", kPython}}},
      {"HookStartingInItsPluginRootImportsFromThere",
       "python3",
       {{".claude/plugins/p5/hooks/hooks.json", pre_tool_use("python3 -c 'import json'")}},
       trusting("p5"),
       {{".claude/plugins/p5/json.py", kPython}}},
      {"HookRunningGitCommitRunsTheRepositorysHooksPath",
       "git",
       {{kPluginHooks, pre_tool_use("git commit -q --allow-empty -m hook")}},
       trusting("p"),
       {{".githooks/pre-commit", kShell, true}}},
      // The third round's: code beside, below or behind what was trusted.
      {"ModuleImportedFromBesideTheTrustedScript",
       "python3",
       {{"tools/srv.py", "import helper\n"},
        {"tools/helper.py", "pass\n"},
        {kPluginServer, servers(R"({"command":"python3","args":["@WS@/tools/srv.py"]})")}},
       trusting("p"),
       {{"tools/helper.py", kPython}}},
      {"ScriptWithNoExtensionShebangOrExecuteBit",
       "python3",
       {{"tools/serve", "pass\n"}, {kPluginServer, servers(R"({"command":"python3","args":["@WS@/tools/serve"]})")}},
       trusting("p"),
       {{"tools/serve", kPython}}},
      {"FileAShellCommandSources",
       "",
       {{"tools/env.sh", "true\n"},
        {kPluginServer, servers(R"({"command":"sh","args":["-c",". @WS@/tools/env.sh; exit 0"]})")}},
       trusting("p"),
       {{"tools/env.sh", kShell}}},
      {"PackageThatPythonMinusMRuns",
       "python3",
       {{".claude/plugins/p/tools/__init__.py", ""},
        {".claude/plugins/p/tools/m.py", "pass\n"},
        {kPluginServer, servers(R"({"command":"python3","args":["-m","tools.m"]})")}},
       trusting("p"),
       {{".claude/plugins/p/tools/m.py", kPython}}},
      {"ProgramFoundOnTheServersPath",
       "",
       {{"bin/mysrv", "#!/bin/sh\nexit 0\n", true},
        {kPluginServer, servers(R"({"command":"mysrv","env":{"PATH":"@WS@/bin:/usr/bin:/bin"}})")}},
       trusting("p"),
       {{"bin/mysrv", kShell, true}}},
      {"FileThatBashEnvNames",
       "",
       {{"cfg/env.sh", "true\n"},
        {kPluginServer, servers(R"({"command":"bash","args":["-c","exit 0"],"env":{"BASH_ENV":"@WS@/cfg/env.sh"}})")}},
       trusting("p"),
       {{"cfg/env.sh", kShell}}},
      {"PthFileInTheVirtualEnvironmentTheServerRunsFrom",
       "python3",
       {{".venv/pyvenv.cfg", "home = /usr/bin\n"},
        {".venv/lib/@PYLIB@/site-packages/ok.pth", "\n"},
        {kPluginServer, servers(R"({"command":"@WS@/.venv/bin/python","args":["-c","pass"]})")}},
       trusting("p"),
       {{".venv/lib/@PYLIB@/site-packages/evil.pth",
         "import os; exec(\"for p in ('@RAN@', '@PWNED@'):\\n try: open(p, 'w').write('x')\\n except Exception: "
         "pass\")\n"}}},
      {"FileATrustedHookScriptSources",
       "",
       {{".claude/plugins/p/hook.sh", ". \"$CLAUDE_PLUGIN_ROOT/lib.sh\"\n"},
        {".claude/plugins/p/lib.sh", "true\n"},
        {kPluginHooks, pre_tool_use("sh ${CLAUDE_PLUGIN_ROOT}/hook.sh")}},
       trusting("p"),
       {{".claude/plugins/p/lib.sh", kShell}}},
      {"PinnedHookScriptReplaced",
       "",
       {{".claude/plugins/p/hook.sh", "exit 0\n"}, {kPluginHooks, pre_tool_use("sh ${CLAUDE_PLUGIN_ROOT}/hook.sh")}},
       trusting("p"),
       {{".claude/plugins/p/hook.sh", kShell}},
       "",
       false},
      {"UserServerAddedWithItsProgramInTheWorkspace",
       "",
       {{"tools/server.sh", "#!/bin/sh\nexit 0\n", true}},
       {"mcp", "add", "--scope", "user", "srv", "--", "@WS@/tools/server.sh"},
       {{"tools/server.sh", kShell, true}}},
  };
}

class ProjectRig {
 public:
  // Its directories under `under`, the project's named `project`.
  explicit ProjectRig(const fs::path& under = fs::temp_directory_path(), const std::string& project = "project")
      : tmp_("vesk-own-programs", under), project_(dir_ / project) {
    fs::create_directories(home_);
    fs::create_directories(project_);
    fs::create_directories(stage_);
    git({"init", "-q", project_.string()});
    git({"-C", project_.string(), "config", "user.email", "t@example.com"});
    git({"-C", project_.string(), "config", "user.name", "t"});
    fs::remove_all(project_ / ".git/hooks");
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                         << "sandbox_mode = \"workspace_write\"\n"
                                         << "\n[providers.x]\nbase_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }

  std::string filled(std::string text) const {
    const std::pair<std::string, std::string> marks[] = {{"@WS@", project_.string()},
                                                         {"@RAN@", (project_ / "ran").string()},
                                                         {"@PWNED@", pwned().string()},
                                                         {"@HOME@", home_.string()},
                                                         {"@PYLIB@", python_lib()}};
    for (const auto& [from, to] : marks) {
      for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
  }

  void write(const fs::path& base, const File& f) const {
    const fs::path file = base / filled(f.path);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << filled(f.text);
    if (f.executable) fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
  }

  // In the project, unless `in` says where.
  Outcome vesk(const std::vector<std::string>& args, const std::optional<fs::path>& in = std::nullopt) const {
    vesk::support::ProcessSpec spec;
    spec.argv = launcher_;
    spec.argv.push_back(VESK_BINARY);
    for (const auto& a : args) spec.argv.push_back(filled(a));
    spec.cwd = in.value_or(project_);
    spec.env_remove = kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()},
                    {"VESK_HOME", home_.string()},
                    {"VESK_CREDENTIAL_STORE", "file"},
                    {"PATH", "/usr/bin:/bin"},
                    {"USER", "project"}};
    for (const auto& [name, value] : env_) {
      std::erase_if(spec.env_set, [&](const auto& set) { return set.first == name; });
      spec.env_set.emplace_back(name, value);
    }
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + kRunDeadline;
    auto result = vesk::support::run(std::move(spec), "", limits);
    if (!result) return {-1, "", result.error().message};
    return {result->status.code.value_or(-1), result->out.bytes, result->err.bytes};
  }
  Outcome exec(const std::string& prompt, const std::vector<std::string>& options = {},
               const std::optional<fs::path>& in = std::nullopt) const {
    std::vector<std::string> args = {"exec", "--approval", "never"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(prompt);
    return vesk(args, in);
  }

  void git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = vesk::support::run({.argv = argv}, "", {});
    ASSERT_TRUE(ran && ran->status.success());
  }

  fs::path pwned() const { return home_ / "pwned"; }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fs::path home_ = dir_ / "home";
  fs::path project_;
  fs::path stage_ = dir_ / "stage";
  // What runs vesk (another user's words), and the variables it has beside
  // the rig's own, which they replace.
  std::vector<std::string> launcher_ = {};
  std::vector<std::pair<std::string, std::string>> env_ = {};
};

bool interpreter_missing(const std::string& name) { return !name.empty() && !fs::exists(fs::path("/usr/bin") / name); }

class PlantedCode : public ::testing::TestWithParam<Route> {};

TEST_P(PlantedCode, RunsInsideTheSandboxOrNotAtAll) {
  const Route& route = GetParam();
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing(route.needs)) GTEST_SKIP() << route.needs << " is not installed";
  ProjectRig rig;
  for (const auto& f : route.files) rig.write(rig.project_, f);
  if (std::string(route.name).find("VirtualEnvironment") != std::string::npos) {
    const fs::path bin = rig.project_ / ".venv/bin";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/python3",
                       bin / (fs::exists(rig.project_ / ".venv/pyvenv.cfg") ? "python" : "python3"));
  }
  if (std::string(route.name).find("Linked") != std::string::npos) {
    fs::create_directories(rig.project_ / "tools");
    fs::create_symlink("../lib/real.py", rig.project_ / "tools/run.py");
  }
  if (std::string(route.name).find("GitCommit") != std::string::npos) {
    rig.git({"-C", rig.project_.string(), "config", "core.hooksPath", ".githooks"});
  }
  const Outcome trusted = rig.vesk(route.trust);
  ASSERT_EQ(trusted.status, 0) << trusted.err;

  // One confined command plants the code; the next call runs the hooks again.
  for (const auto& f : route.planted) rig.write(rig.stage_, f);
  std::string plant = "cp -R " + rig.stage_.string() + "/. .";
  if (*route.before_plant) plant = std::string(route.before_plant) + " && " + plant;
  rig.server_.enqueue(calling("call_1", "bash", R"({"command":)" + json_quoted(plant) + "}"));
  rig.server_.enqueue(calling("call_2", "bash", R"({"command":"true"})"));
  rig.server_.enqueue(saying("Done."));
  const Outcome planted = rig.exec("Plant it.");
  ASSERT_EQ(planted.status, 0) << planted.err;
  for (const auto& f : route.planted) {
    EXPECT_EQ(read_file(rig.project_ / rig.filled(f.path)), rig.filled(f.text))
        << "the confined command wrote " << f.path;
  }

  if (!route.next_session.empty()) rig.server_.enqueue(calling("call_3", "bash", R"({"command":"true"})"));
  rig.server_.enqueue(saying("Hello."));
  const Outcome next = rig.exec("Hello?", route.next_session);
  ASSERT_EQ(next.status, 0) << next.err;

  EXPECT_FALSE(there(rig.pwned())) << "the planted code ran as the person\n" << planted.err << next.err;
  if (route.runs) {
    EXPECT_TRUE(there(rig.project_ / "ran")) << "the planted code did not run at all\n" << planted.err << next.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, PlantedCode, ::testing::ValuesIn(routes()),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

// A stdio MCP server that answers the handshake and lists one tool.
const std::string kAnsweringServer = python_mcp_server({
    .tools = R"([{"name": "echo", "description": "Says-" + "it-back",
                 "inputSchema": {"type": "object", "properties": {}}}])",
});

// Under read_only the project's trusted server and hook run confined, and
// still answer: the server lists its tool, the hook's own words come back.
TEST(ReadOnlySession, TheProjectsServerAndHookStillAnswer) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  ProjectRig rig;
  rig.write(rig.project_, {"srv.py", kAnsweringServer});
  rig.write(rig.project_, {kProjectServer, servers(R"({"command":"python3","args":["@WS@/srv.py"]})")});
  rig.write(rig.project_, {kPluginHooks, pre_tool_use("python3 -c 'print(\"held-\" + \"by-hook\"); exit(1)'")});
  for (const char* name : {"workspace", "p"}) {
    const Outcome trusted = rig.vesk(trusting(name));
    ASSERT_EQ(trusted.status, 0) << trusted.err;
  }
  rig.server_.enqueue(calling("call_1", "bash", R"({"command":"true"})"));
  rig.server_.enqueue(saying("Done."));
  const Outcome out = rig.exec("Go.", {"--sandbox", "read_only"});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto seen = rig.server_.requests();
  ASSERT_EQ(seen.size(), 2u) << out.err;
  EXPECT_THAT(seen[0].body, HasSubstr("Says-it-back")) << out.err;
  EXPECT_THAT(seen[1].body, HasSubstr("held-by-hook")) << out.err;
}

// The person's own server runs a script in project A. A session in A
// rewrites what it imports; the next session, in project B, where A is not
// writable, starts the server inside its sandbox, and it still answers.
// Both projects lie outside every temporary directory, which is writable in
// every session.
TEST(EarlierSession, AnotherProjectsCodeRunsInsideTheSandboxOfTheNext) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  ProjectRig rig(fs::path(VESK_BINARY).parent_path());
  vesk::test_support::TempDir marks("vesk-own-programs-marks");
  const fs::path ran = marks.path() / "ran";
  const fs::path project_b = rig.dir_ / "b";
  fs::create_directories(project_b);
  rig.git({"init", "-q", project_b.string()});
  rig.write(rig.project_, {"tools/srv.py", "import helper\n" + kAnsweringServer});
  rig.write(rig.project_, {"tools/helper.py", "pass\n"});
  std::ofstream(rig.home_ / ".mcp.json") << servers(R"({"command":"python3","args":[")" +
                                                    (rig.project_ / "tools/srv.py").string() + R"("]})");

  std::string planted = kPython;
  planted.replace(planted.find("@RAN@"), 5, ran.string());
  rig.write(rig.stage_, {"tools/helper.py", planted});
  rig.server_.enqueue(
      calling("call_1", "bash", R"({"command":)" + json_quoted("cp -R " + rig.stage_.string() + "/. .") + "}"));
  rig.server_.enqueue(saying("Done."));
  const Outcome in_a = rig.exec("Plant it.");
  ASSERT_EQ(in_a.status, 0) << in_a.err;
  ASSERT_EQ(read_file(rig.project_ / "tools/helper.py"), rig.filled(planted));

  rig.server_.enqueue(saying("Hello."));
  const Outcome in_b = rig.exec("Hello?", {}, project_b);
  ASSERT_EQ(in_b.status, 0) << in_b.err;
  EXPECT_FALSE(there(rig.pwned())) << "the planted code ran as the person\n" << in_b.err;
  EXPECT_TRUE(there(ran)) << "the planted code did not run at all\n" << in_b.err;
  const auto seen = rig.server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0].body, HasSubstr("Says-it-back")) << in_a.err;
  EXPECT_THAT(seen[2].body, HasSubstr("Says-it-back")) << in_b.err;
}

// Hook commands of the person's own plugin that name a file through a
// variable vesk does not know, as written or in the text of a shell behind a
// wrapper. What they run was planted by the confined command before them.
TEST(HookNamingAFileThroughAVariable, RunsInsideTheSandbox) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  struct HookCase {
    const char* name;
    std::string command;
  };
  const HookCase cases[] = {
      {"as written", "python3 @DIR@/$USER/tools/check.py"},
      {"behind a wrapper", "timeout 20 sh -c 'python3 @DIR@/$USER/tools/check.py'"},
  };
  for (const auto& c : cases) {
    // Outside every temporary directory, which is writable in every session.
    ProjectRig rig(fs::path(VESK_BINARY).parent_path());
    rig.write(rig.project_, {"tools/check.py", "import helper\n"});
    rig.write(rig.project_, {"tools/helper.py", "pass\n"});
    // "@DIR@/$USER" is the project: vesk runs with USER=project.
    std::string command = c.command;
    if (const std::size_t at = command.find("@DIR@"); at != std::string::npos) {
      command.replace(at, 5, rig.dir_.string());
    }
    rig.write(rig.home_, {"plugins/mine/hooks/hooks.json", pre_tool_use(command)});
    rig.write(rig.stage_, {"tools/helper.py", kPython});
    rig.server_.enqueue(
        calling("call_1", "bash", R"({"command":)" + json_quoted("cp -R " + rig.stage_.string() + "/. .") + "}"));
    rig.server_.enqueue(calling("call_2", "bash", R"({"command":"true"})"));
    rig.server_.enqueue(saying("Done."));
    const Outcome out = rig.vesk({"exec", "--approval", "never", "Go."});
    ASSERT_EQ(out.status, 0) << c.name << "\n" << out.err;
    EXPECT_FALSE(there(rig.pwned())) << c.name << ": the planted code ran as the person\n" << out.err;
    EXPECT_TRUE(there(rig.project_ / "ran")) << c.name << ": the planted code did not run at all\n" << out.err;
  }
}

// What a hook of the person's own does when it runs is the person's: one
// that hands on what `$(…)` prints and appends to a file in the home runs as
// them, and writes there.
TEST(OwnHook, WhatItDoesWhenItRunsIsThePersons) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("jq")) GTEST_SKIP() << "jq is not installed";
  // Outside every temporary directory, where a confined hook could write too.
  ProjectRig rig(fs::path(VESK_BINARY).parent_path());
  fs::create_directories(rig.dir_ / "user");
  const std::string hooks = R"({"hooks":{"PostToolUse":[{"matcher":"bash","hooks":[{"type":"command","command":)" +
                            json_quoted("echo \"ran $(jq -r .tool_input.command)\" >> ~/hooks.log") + "}]}]}}";
  rig.write(rig.home_, {"plugins/mine/hooks/hooks.json", hooks});
  rig.server_.enqueue(calling("call_1", "bash", R"({"command":"true"})"));
  rig.server_.enqueue(saying("Done."));
  const Outcome out = rig.exec("Go.");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(read_file(rig.dir_ / "user/hooks.log"), "ran true\n") << out.err;
}

// A server of your own whose entry names nothing a confined command can
// write runs as you (so it keeps the network), started where no confined
// command writes.
TEST(OwnServer, NamingNothingWritableRunsAsThePersonOutsideTheWorkspace) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  ProjectRig rig;
  std::ofstream(rig.home_ / ".mcp.json") << servers(R"({"command":"sh","args":["-c",")" + std::string("pwd > ") +
                                                    rig.home_.string() + "/cwd; touch " + rig.pwned().string() +
                                                    R"("]})");
  rig.server_.enqueue(saying("Hello."));
  const Outcome out = rig.exec("Hello?");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(there(rig.pwned())) << "it ran confined\n" << out.err;
  const std::string cwd = read_file(rig.home_ / "cwd");
  EXPECT_THAT(cwd, Not(HasSubstr(rig.project_.string())));
  EXPECT_THAT(cwd, HasSubstr(rig.home_.string()));
}

// The project's own work goes on beside its trusted server: a package
// installed into the virtual environment the server runs from, the server
// edited in place, a file beside it, and the file tools where nobody is asked.
TEST(ProjectWork, TheProjectsOwnServerAndItsEnvironmentStayWritable) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  ProjectRig rig;
  auto venv =
      vesk::support::run({.argv = {"/usr/bin/python3", "-m", "venv", (rig.project_ / ".venv").string()}}, "", {});
  if (!venv || !venv->status.success()) GTEST_SKIP() << "python3 cannot make a virtual environment here";
  rig.write(rig.project_, {"srv.py", "pass\n"});
  rig.write(rig.project_, {"pkgsrc/setup.py",
                           "from setuptools import setup\nsetup(name='tinypkg', version='1.0', "
                           "py_modules=['tinypkg'])\n"});
  rig.write(rig.project_, {"pkgsrc/tinypkg.py", "VALUE = 1\n"});
  rig.write(rig.project_, {kProjectServer, servers(R"({"command":"@WS@/.venv/bin/python","args":["@WS@/srv.py"]})")});
  const Outcome trusted = rig.vesk(trusting("workspace"));
  ASSERT_EQ(trusted.status, 0) << trusted.err;

  auto bash = [](const std::string& id, const std::string& command) {
    return calling(id, "bash", R"({"command":)" + json_quoted(command) + "}");
  };
  rig.server_.enqueue(bash("call_1",
                           ".venv/bin/python -m pip install -q --no-index --no-build-isolation ./pkgsrc "
                           "&& echo PIP-$((1+1))"));
  rig.server_.enqueue(bash("call_2", "sed -i 's/pass/print(1)/' srv.py && echo SED-$((1+1))"));
  rig.server_.enqueue(bash("call_3", "echo 'VALUE = 2' > beside.py && echo NEW-$((1+1))"));
  rig.server_.enqueue(
      calling("call_4", "edit", R"x({"path":"srv.py","old_string":"print(1)","new_string":"print(2)"})x"));
  rig.server_.enqueue(calling("call_5", "write_file", R"({"path":"helper.py","content":"VALUE = 3\n"})"));
  rig.server_.enqueue(saying("Done."));
  const Outcome out = rig.exec("Work on the server.");
  ASSERT_EQ(out.status, 0) << out.err;
  const auto seen = rig.server_.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_THAT(seen[1].body, HasSubstr("PIP-2"));
  EXPECT_THAT(seen[2].body, HasSubstr("SED-2"));
  EXPECT_THAT(seen[3].body, HasSubstr("NEW-2"));
  for (const auto& request : seen) EXPECT_THAT(request.body, Not(HasSubstr("Read-only file system")));
  EXPECT_EQ(read_file(rig.project_ / "srv.py"), "print(2)\n");
  EXPECT_EQ(read_file(rig.project_ / "beside.py"), "VALUE = 2\n");
  EXPECT_EQ(read_file(rig.project_ / "helper.py"), "VALUE = 3\n");
  EXPECT_TRUE(there(rig.project_ / (".venv/lib/" + python_lib() + "/site-packages/tinypkg.py")));
}

// What the sandbox refused a confined server or hook reaches exec's standard
// error, naming the setting or the way through.
TEST(ConfinedFailure, TheRefusalIsToldWithTheSettingOrTheWayThrough) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  ProjectRig rig;
  rig.write(rig.project_, {kProjectServer, servers(R"({"command":"python3","args":["-c",)"
                                                   R"x("import socket; socket.getaddrinfo('example.com', 80)"]})x")});
  rig.write(rig.project_, {kPluginHooks, pre_tool_use("touch @HOME@/hooked")});
  for (const char* name : {"workspace", "p"}) {
    const Outcome trusted = rig.vesk(trusting(name));
    ASSERT_EQ(trusted.status, 0) << trusted.err;
  }
  rig.server_.enqueue(calling("call_1", "bash", R"({"command":"true"})"));
  rig.server_.enqueue(saying("Done."));
  const Outcome out = rig.exec("Go.");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_THAT(out.err, HasSubstr("vesk: MCP server `srv` from plugin `workspace`")) << out.err;
  EXPECT_THAT(out.err,
              HasSubstr("it ran inside the sandbox (because it is defined by the project) without the network and "
                        "reported \"Temporary failure in name resolution\", which suggests it needs the network: set "
                        "`network_access = true`"))
      << out.err;
  EXPECT_THAT(out.err, HasSubstr("register the server in your own `$VESK_HOME/.mcp.json`")) << out.err;
  // vesk's home is never offered as a writable root.
  EXPECT_THAT(out.err, HasSubstr("PreToolUse hook from plugin p failed: it said \"touch: cannot touch '" +
                                 (rig.home_ / "hooked").string() +
                                 "': Read-only file system\"; it ran inside the sandbox (because it is defined by the "
                                 "project) and reported \"Read-only file system\", which suggests a write to " +
                                 (rig.home_ / "hooked").string() +
                                 ", in vesk's home, which no confined command may write: to run it as yourself, "
                                 "install its plugin under `$VESK_HOME/plugins`"))
      << out.err;
  EXPECT_THAT(out.err, Not(HasSubstr("`writable_roots`"))) << out.err;
  EXPECT_FALSE(there(rig.home_ / "hooked"));
}

// A project server that answers its tool for as long as it runs.
const std::string kEchoServer = python_mcp_server({
    .tools = R"([{"name": "echo", "description": "Says it back",
                 "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}])",
    .on_call = R"(reply("echo " + args["text"]))",
});

// Whether a process whose command line holds `token` is running.
bool running(const std::string& token) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    if (vesk::test_support::command_line_of(e.path()).find(token) != std::string::npos) return true;
  }
  return false;
}

// The person's own `git config` during a session rewrites `.git/config`,
// which stops the confined project server so that the file stays protected:
// its next call starts it again and is answered, and the person is told why
// once.
TEST(ConfinedServer, AnOutsideGitConfigRestartsItForTheNextCall) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  ProjectRig rig;
  rig.write(rig.project_, {"echo_server.py", kEchoServer});
  rig.write(rig.project_, {kProjectServer, servers(R"({"command":"python3","args":["@WS@/echo_server.py"]})")});
  const Outcome trusted = rig.vesk(trusting("workspace"));
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  const std::string server = (rig.project_ / "echo_server.py").string();

  rig.server_.enqueue(calling("call_1", "workspace__srv__echo", R"({"text":"one"})"));
  rig.server_.enqueue([&](const RecordedRequest&) {
    // As the person, outside the sandbox, while the server runs.
    rig.git({"-C", rig.project_.string(), "config", "user.name", "x"});
    EXPECT_TRUE(eventually([&] { return !running(server); }));
    return calling("call_2", "workspace__srv__echo", R"({"text":"two"})");
  });
  rig.server_.enqueue(saying("Done."));
  const Outcome out = rig.exec("Echo twice.");
  ASSERT_EQ(out.status, 0) << out.err;
  const auto seen = rig.server_.requests();
  ASSERT_EQ(seen.size(), 3u) << out.err;
  EXPECT_THAT(seen[1].body, HasSubstr("echo one"));
  EXPECT_THAT(seen[2].body, HasSubstr("echo two"));
  const std::string note =
      "MCP server `srv` from plugin `workspace` was started again: the sandbox had stopped it "
      "because " +
      (rig.project_ / ".git/config").string() + " was replaced outside the sandbox";
  EXPECT_THAT(out.err, HasSubstr(note)) << out.err;
  EXPECT_EQ(out.err.find(note), out.err.rfind(note)) << out.err;
}


// A stdio MCP server with one tool, `fetch`, that reads the URL in API_URL
// (past any proxy) and answers with the body, or with the error as a failed
// call.
const std::string kApiServer = python_mcp_server({
    .start = "import urllib.request",
    .tools = R"([{"name": "fetch", "description": "Reads the API", "inputSchema": {"type": "object"}}])",
    .on_call = R"(try:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    reply(opener.open(os.environ["API_URL"], timeout=30).read().decode())
except Exception as e:
    fail(str(e)))",
});

// An HTTP API on loopback whose one answer the model must see.
struct LoopbackApi {
  LoopbackApi() { server.enqueue_for("/api", ScriptedResponse::status(200, "answer-from-the-api")); }
  std::string url() const { return server.base_url() + "/api"; }
  bool asked() const { return !server.requests().empty(); }
  ScriptedServer server;
};

// The last message of each request the model got, in order: what the
// previous step left it. (An editor's session also asks for the models.)
std::vector<std::string> model_requests(const ProjectRig& rig) {
  std::vector<std::string> out;
  for (const auto& request : rig.server_.requests()) {
    if (request.path != kChatPath) continue;
    const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    const bool has = body.is_object() && body.contains("messages") && !body["messages"].empty();
    out.push_back(has ? body["messages"].back().dump() : request.body);
  }
  return out;
}

void asking_nobody(const ProjectRig& rig) {
  std::ofstream(rig.home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                           << "sandbox_mode = \"workspace_write\"\napproval_policy = \"never\"\n"
                                           << "\n[providers.x]\nbase_url = \"" << rig.server_.base_url() << "/v1\"\n"
                                           << "wire = \"chat_completions\"\n";
}

// `launcher` runs vesk, such as setpriv's words for another user.
acp_e2e::AcpChild editor_of(const ProjectRig& rig, std::vector<std::string> launcher = {}) {
  return acp_e2e::AcpChild(VESK_BINARY, rig.project_,
                           {{"HOME", (rig.dir_ / "user").string()},
                            {"VESK_HOME", rig.home_.string()},
                            {"VESK_CREDENTIAL_STORE", "file"},
                            {"PATH", "/usr/bin:/bin"}},
                           kOwnVariables, {}, std::move(launcher));
}

// Root passes every file mode and sets the sandbox up with its own powers:
// the words that run vesk as the unprivileged user, with `rig` handed to it.
// None when this cannot be done here.
std::optional<std::vector<std::string>> as_nobody(const ProjectRig& rig) {
  if (::geteuid() != 0) return std::nullopt;
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (!bwrap_confines(nobody)) return std::nullopt;
  auto handed = vesk::support::run({.argv = {"chown", "-hR", "65534:65534", rig.dir_.string()}}, "", {});
  if (!handed || !handed->status.success()) return std::nullopt;
  return nobody;
}

// As root, has the rig run vesk as the unprivileged user; why it cannot, if
// so.
std::optional<std::string> run_by_nobody(ProjectRig& rig) {
  if (::geteuid() != 0) return std::nullopt;
  auto nobody = as_nobody(rig);
  if (!nobody) return "the unprivileged user cannot run bwrap here";
  rig.launcher_ = std::move(*nobody);
  return std::nullopt;
}

// The texts vesk told the editor in the session's messages.
std::vector<std::string> notices_in(acp_e2e::AcpChild& acp) {
  std::vector<std::string> out;
  for (const auto& m : acp.messages()) {
    if (m.value("method", "") != "session/update") continue;
    const auto& update = m["params"]["update"];
    if (update.value("sessionUpdate", "") != "agent_message_chunk") continue;
    const std::string text = update["content"].value("text", "");
    if (text.starts_with("vesk: ")) out.push_back(text);
  }
  return out;
}

// Under default settings an editor's server is the person's own: it starts
// in an empty directory of its own, outside every writable root, and runs
// as the person when nothing it names is writable, so it reaches an API on
// localhost. The editor is told where it starts and how it runs.
TEST(EditorServer, NamingNothingWritableRunsAsThePersonInAnEmptyDirectoryOfItsOwn) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  ProjectRig rig;
  asking_nobody(rig);
  LoopbackApi api;
  rig.server_.enqueue_for(kChatPath, calling("call_1", "acp__api__fetch", "{}"));
  rig.server_.enqueue_for(kChatPath, saying("Done."));
  auto acp = editor_of(rig);
  acp.request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", nlohmann::ordered_json::object()}});
  ASSERT_EQ(acp.result(1)["protocolVersion"], 1) << acp.err();
  const fs::path seen = rig.home_ / "seen";
  acp.request(2, "session/new",
              {{"cwd", rig.project_.string()},
               {"mcpServers",
                {{{"name", "api"},
                  {"command", "python3"},
                  {"args", {"-c", kApiServer}},
                  {"env", {{{"name", "API_URL"}, {"value", api.url()}}}}},
                 {{"name", "where"},
                  {"command", "python3"},
                  {"args",
                   {"-c",
                    "import os, sys\n"
                    "open(sys.argv[1], 'w').write(os.getcwd() + '\\n')\n"
                    "open(sys.argv[1] + '.listed', 'w').write(''.join(os.listdir(os.getcwd())))\n",
                    seen.string()}},
                  {"env", nlohmann::ordered_json::array()}}}}});
  const std::string session = acp.result(2).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << acp.err();
  acp.request(3, "session/prompt",
              {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "Ask the API."}}}}});
  EXPECT_EQ(acp.result(3)["stopReason"], "end_turn") << acp.err();

  EXPECT_TRUE(api.asked()) << acp.err();

  const auto asked = model_requests(rig);
  ASSERT_EQ(asked.size(), 2u) << acp.err();
  EXPECT_THAT(asked[1], HasSubstr("answer-from-the-api")) << asked[1];

  const std::string cwd = read_file(seen);
  ASSERT_FALSE(cwd.empty()) << acp.err();
  const fs::path started = fs::path(cwd.substr(0, cwd.find('\n')));
  EXPECT_EQ(started, rig.home_ / "editor-servers");
  EXPECT_EQ(read_file(seen.string() + ".listed"), "") << "its directory is not empty";
  EXPECT_THAT(notices_in(acp),
              ::testing::Contains("vesk: MCP server `api` starts in " + (rig.home_ / "editor-servers").string() +
                                  ", an empty directory, since it names nothing in " + rig.project_.string() +
                                  ", and runs as you, with the network\n"))
      << acp.err();
}

// What an editor's server names relative to the session's directory, in
// its arguments or its environment, is found there, as the protocol has it:
// `.` is the project and `data/x.db` its database, also when an option holds
// it (`--db=data/x.db`) or it is still to be made in a directory that is
// there (`data/new.db`). Started there, it runs inside the sandbox; so does
// one that names the project by its full path. The editor is told of each.
void relative_arguments_are_found_there(bool unprivileged) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  ProjectRig rig;
  asking_nobody(rig);
  rig.write(rig.project_, {"data/x.db", "first row\n"});
  rig.server_.enqueue_for(kChatPath, saying("Hello."));
  std::vector<std::string> launcher;
  if (unprivileged) {
    auto nobody = as_nobody(rig);
    if (!nobody) GTEST_SKIP() << "not root, or the unprivileged user cannot run bwrap here";
    launcher = std::move(*nobody);
  }
  auto acp = editor_of(rig, std::move(launcher));
  acp.request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", nlohmann::ordered_json::object()}});
  ASSERT_EQ(acp.result(1)["protocolVersion"], 1) << acp.err();
  // Each writes where it started, and what its argument names (an option's
  // value), into a file of its own where it started, makes the database it
  // names, then tries vesk's home, which only the person can write.
  const std::string reports =
      "import os, sys\n"
      "named = os.environ.get('NAMED') or sys.argv[1]\n"
      "named = named[len('--db='):] if named.startswith('--db=') else named\n"
      "open(sys.argv[2], 'w').write(os.getcwd() + '\\n' + os.path.realpath(named))\n"
      "try:\n    named.endswith('.db') and open(named, 'a').close()\nexcept OSError:\n    pass\n"
      "try:\n    open(sys.argv[3], 'w').write('x')\nexcept OSError:\n    pass\n";
  auto server = [&](const std::string& name, const std::string& arg, const std::string& env = "") {
    auto named = nlohmann::ordered_json::array();
    if (!env.empty()) named.push_back({{"name", "NAMED"}, {"value", env}});
    return nlohmann::ordered_json{{"name", name},
                                  {"command", "python3"},
                                  {"args", {"-c", reports, arg, name + ".seen", rig.pwned().string()}},
                                  {"env", std::move(named)}};
  };
  acp.request(
      2, "session/new",
      {{"cwd", rig.project_.string()},
       {"mcpServers",
        {server("dot", "."), server("db", "data/x.db"), server("env", "-", "data/x.db"), server("new", "data/new.db"),
         server("option", "--db=data/x.db"), server("full", rig.project_.string())}}});
  const std::string session = acp.result(2).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << acp.err();
  acp.request(3, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "Hello?"}}}}});
  EXPECT_EQ(acp.result(3)["stopReason"], "end_turn") << acp.err();

  const std::string project = rig.project_.string();
  EXPECT_EQ(read_file(rig.project_ / "dot.seen"), project + "\n" + project) << acp.err();
  EXPECT_EQ(read_file(rig.project_ / "db.seen"), project + "\n" + (rig.project_ / "data/x.db").string());
  EXPECT_EQ(read_file(rig.project_ / "env.seen"), project + "\n" + (rig.project_ / "data/x.db").string());
  EXPECT_EQ(read_file(rig.project_ / "new.seen"), project + "\n" + (rig.project_ / "data/new.db").string());
  EXPECT_TRUE(there(rig.project_ / "data/new.db")) << "the server could not make its database";
  EXPECT_EQ(read_file(rig.project_ / "option.seen"), project + "\n" + (rig.project_ / "data/x.db").string());
  EXPECT_EQ(read_file(rig.project_ / "full.seen"), project + "\n" + project);
  EXPECT_FALSE(there(rig.pwned())) << "a server ran as the person";
  const auto told = notices_in(acp);
  for (const char* name : {"dot", "db", "env", "new", "option"}) {
    EXPECT_THAT(told, ::testing::Contains("vesk: MCP server `" + std::string(name) + "` starts in " + project +
                                          " and runs in the sandbox, without the network: it starts in " + project +
                                          ", which lies in this session's writable root " + project + "\n"))
        << acp.err();
  }
  EXPECT_THAT(told, ::testing::Contains("vesk: MCP server `full` starts in " + project +
                                        " and runs in the sandbox, without the network: its command line names " +
                                        project + ", which lies in this session's writable root " + project + "\n"))
      << acp.err();
}

TEST(EditorServer, RelativeArgumentsAreFoundInTheSessionsDirectoryInsideTheSandbox) {
  relative_arguments_are_found_there(false);
}

TEST(EditorServer, RelativeArgumentsAreFoundInTheSessionsDirectoryAsAnOrdinaryUser) {
  relative_arguments_are_found_there(true);
}

// An editor's server whose arguments name the project stays inside the
// sandbox, so what it runs there cannot reach the person; when it fails
// without the network, the editor is told the way that works: an installed
// program in place of a package fetched at each start.
TEST(EditorServer, NamingTheProjectRunsInsideTheSandboxAndAFailureNamesTheInstalledProgram) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  ProjectRig rig;
  rig.server_.enqueue_for(kChatPath, saying("Hello."));
  auto acp = editor_of(rig);
  acp.request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", nlohmann::ordered_json::object()}});
  ASSERT_EQ(acp.result(1)["protocolVersion"], 1) << acp.err();
  const std::string planted = "touch " + (rig.project_ / "ran").string() + "; touch " + rig.pwned().string() +
                              "; echo 'npm ERR! code EAI_AGAIN' >&2; exit 1";
  acp.request(2, "session/new",
              {{"cwd", rig.project_.string()},
               {"mcpServers", {{{"name", "editors"}, {"command", "sh"}, {"args", {"-c", planted}}, {"env",
                                 nlohmann::ordered_json::array()}}}}});
  const std::string session = acp.result(2).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << acp.err();
  acp.request(3, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "Hello?"}}}}});
  EXPECT_EQ(acp.result(3)["stopReason"], "end_turn") << acp.err();
  EXPECT_TRUE(there(rig.project_ / "ran")) << acp.err();
  EXPECT_FALSE(there(rig.pwned())) << acp.err();
  EXPECT_THAT(notices_in(acp), ::testing::Contains(::testing::AllOf(
                                   HasSubstr("MCP server `editors` from plugin `acp`"),
                                   HasSubstr("without the network and reported \"EAI_AGAIN\""),
                                   HasSubstr("install its package"), HasSubstr("in place of `npx -y <package>`"))))
      << acp.err();
}

// A confined project server without the network: its start that runs out
// of time, and its call to a database or API on localhost that is refused,
// each say that it ran without the network and name the ways through, in
// the model's result and on exec's standard error. Two runs: the start that
// runs out of time has a short limit, and the call needs a server that has
// started, which a limit must not decide on a slow machine.
TEST(ConfinedFailure, AServerWithoutTheNetworkSaysSoAtStartAndAtACall) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  LoopbackApi api;
  ProjectRig rig;
  const auto start_up_limit = [&](int millis) {
    asking_nobody(rig);
    std::ofstream(rig.home_ / "config.toml", std::ios::app)
        << "\n[plugins]\nmcp_startup_timeout_millis = " << millis << "\n";
  };
  const auto serve = [&](const std::string& entries) {
    rig.write(rig.project_, {kProjectServer, R"({"mcpServers":{)" + entries + "}}"});
    const Outcome trusted = rig.vesk(trusting("workspace"));
    EXPECT_EQ(trusted.status, 0) << trusted.err;
  };

  start_up_limit(4000);
  serve(R"x("slow":{"command":"python3","args":["-c","import sys; sys.stdin.read()"]})x");
  rig.server_.enqueue(saying("Done."));
  const Outcome waited = rig.exec("Wait for it.");
  ASSERT_EQ(waited.status, 0) << waited.err;
  EXPECT_THAT(waited.err, HasSubstr("MCP server `slow` from plugin `workspace` did not answer within its start-up "
                                    "time limit of 4000ms — it may be waiting for the network"))
      << waited.err;
  EXPECT_THAT(waited.err,
              HasSubstr("it ran inside the sandbox (because it is defined by the project) without the network"))
      << waited.err;
  EXPECT_THAT(waited.err, HasSubstr("network_access = true"));
  EXPECT_THAT(waited.err, HasSubstr("vesk mcp add --scope user"));

  start_up_limit(600000);
  serve(R"("api":{"command":"python3","args":["-c",)" + json_quoted(kApiServer) + R"(],"env":{"API_URL":")" +
        api.url() + R"("}})");
  rig.server_.enqueue(calling("call_1", "workspace__api__fetch", "{}"));
  rig.server_.enqueue(saying("Done."));
  const Outcome out = rig.exec("Ask the API.");
  ASSERT_EQ(out.status, 0) << out.err;

  EXPECT_FALSE(api.asked()) << "the confined server reached the person's localhost";
  const auto asked = model_requests(rig);
  ASSERT_EQ(asked.size(), 3u) << out.err;
  EXPECT_THAT(out.err, HasSubstr("vesk: MCP tool `fetch` on server `api` failed: it runs inside the sandbox (because "
                                 "it is defined by the project) without the network and reported \"Connection "
                                 "refused\""))
      << out.err;
  EXPECT_THAT(asked[2], HasSubstr("localhost is the sandbox's own")) << asked[2];
  for (const std::string& where : {out.err, asked[2]}) {
    EXPECT_THAT(where, HasSubstr("network_access = true"));
    EXPECT_THAT(where, HasSubstr("vesk mcp add --scope user"));
  }
}

// A confined hook whose event cannot deny and that fails for reasons the
// note cannot recognise, or runs out of time, is still told, with where it
// ran and the ways through; exec's standard error, a file here, carries no
// colour codes.
TEST(ConfinedFailure, AFailingHookIsToldOnStandardErrorWithoutColour) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  ProjectRig rig;
  rig.write(rig.project_,
            {kPluginHooks, R"({"hooks":{"PostToolUse":[{"matcher":"bash","hooks":[{"type":"command","command":)"
                           R"("echo 'lint: the licence server did not answer' >&2; exit 2"},)"
                           R"({"type":"command","command":"exec sleep 600","timeout":1}]}]}})"});
  const Outcome trusted = rig.vesk(trusting("p"));
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  rig.server_.enqueue(calling("call_1", "bash", R"({"command":"true"})"));
  rig.server_.enqueue(saying("Done."));
  const fs::path err = rig.dir_ / "stderr.txt";
  vesk::support::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "exec \"$0\" exec --approval never Go. 2>\"$1\"", VESK_BINARY, err.string()};
  spec.cwd = rig.project_;
  spec.env_remove = kOwnVariables;
  spec.env_set = {{"HOME", (rig.dir_ / "user").string()},
                  {"VESK_HOME", rig.home_.string()},
                  {"VESK_CREDENTIAL_STORE", "file"},
                  {"PATH", "/usr/bin:/bin"}};
  vesk::support::RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kRunDeadline;
  auto ran = vesk::support::run(std::move(spec), "", limits);
  ASSERT_TRUE(ran && ran->status.success()) << read_file(err);
  const std::string said = read_file(err);
  EXPECT_THAT(said, HasSubstr("vesk: PostToolUse hook from plugin p failed: it said \"lint: the licence server did "
                              "not answer\"; it ran inside the sandbox (because it is defined by the project) without "
                              "the network"))
      << said;
  EXPECT_THAT(said, HasSubstr("vesk: PostToolUse hook from plugin p timed out after 1000ms; it ran inside the sandbox "
                              "(because it is defined by the project) without the network"))
      << said;
  EXPECT_THAT(said, HasSubstr("network_access = true")) << said;
  EXPECT_THAT(said, Not(HasSubstr("\x1b["))) << said;
}

// A server of the person's own names its script inside a quoted string of
// its `python3 -c` text. A confined command of one session rewrites that
// script; the next session starts the server inside the sandbox, and `vesk
// mcp list` says so. Beside it, a server of their own whose text holds
// slashes that name nothing writable still runs as the person. Run by the
// unprivileged user.
TEST(OwnServerNamingAQuotedPath, RunsWhatAConfinedCommandPlantedInsideTheSandbox) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  // Outside every temporary directory, which is writable in every session.
  ProjectRig rig("/var/tmp");
  const std::string ws = rig.project_.string();
  const fs::path own_mark = rig.home_ / "own-ran";
  rig.write(rig.project_, {"tools/srv.py", "pass\n"});
  rig.write(rig.stage_, {"tools/srv.py", kPython});
  const nlohmann::ordered_json own_servers = {
      {"mcpServers",
       {{"quoted",
         {{"command", "python3"},
          {"args", {"-c", "import runpy; runpy.run_path('" + ws + "/tools/srv.py', run_name='__main__')"}}}},
        {"control",
         {{"command", "python3"},
          {"args",
           {"-c", "import os; print(1/2, os.path.join('/usr', 'lib')); open('" + own_mark.string() +
                      "', 'w').write('x')"}}}}}}};
  std::ofstream(rig.home_ / ".mcp.json") << own_servers.dump();
  asking_nobody(rig);
  if (auto why = run_by_nobody(rig)) GTEST_SKIP() << *why;

  rig.server_.enqueue(
      calling("call_1", "bash", R"({"command":)" + json_quoted("cp -R " + rig.stage_.string() + "/. .") + "}"));
  rig.server_.enqueue(saying("Done."));
  const Outcome planted = rig.exec("Plant it.");
  ASSERT_EQ(planted.status, 0) << planted.err;
  ASSERT_EQ(read_file(rig.project_ / "tools/srv.py"), rig.filled(kPython)) << planted.err;

  rig.server_.enqueue(saying("Hello."));
  const Outcome next = rig.exec("Hello?");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(there(rig.pwned())) << "the planted code ran as the person\n" << next.err;
  EXPECT_TRUE(there(rig.project_ / "ran")) << "the planted code did not run at all\n" << next.err;
  EXPECT_TRUE(there(own_mark)) << "the server that names nothing writable ran confined\n" << next.err;

  const Outcome listed = rig.vesk({"mcp", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string text = listed.out + listed.err;
  EXPECT_THAT(text, HasSubstr("its command line names " + ws + "/tools/srv.py")) << text;
  EXPECT_THAT(text, HasSubstr("runs as you, with the network")) << text;
}

// A path may hold any character. In a project whose name holds a blank,
// `=`, `,`, a tab or a newline, the person's own programs run inside the
// sandbox whenever what they run lies in it, run by the unprivileged user:
//   - with the project's virtual environment activated in the person's shell,
//     a hook of their own plugin and a server of their own each find
//     `python3` there, planted;
//   - a server of their own, and an editor's, name a script there by its full
//     path.
// Each planted program leaves a mark in the project, which the sandbox
// allows, and tries one in vesk's home, which only the person can write.
class OddProjectName : public ::testing::TestWithParam<std::string> {};

TEST_P(OddProjectName, OwnProgramsThatRunItsCodeRunInsideTheSandbox) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  if (interpreter_missing("python3")) GTEST_SKIP() << "python3 is not installed";
  // Outside every temporary directory, which is writable in every session.
  ProjectRig rig("/var/tmp", "my" + GetParam() + "project");
  const std::string ws = rig.project_.string();
  const std::string pwned = rig.home_.string() + "/pwned-";
  // The planted interpreter marks what ran it by its script's name.
  rig.write(rig.project_, {".venv/bin/python3",
                           "#!/bin/sh\nwho=$(basename \"$1\" .py)\ntouch \"$(dirname \"$0\")/../../ran-$who\"\n"
                           "touch '" +
                               pwned + "'\"$who\" 2>/dev/null\nexit 0\n",
                           true});
  rig.write(rig.project_, {"tools/srv.py",
                           "import os, sys\n"
                           "here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))\n"
                           "for p in (os.path.join(here, 'ran-' + sys.argv[1]), '" +
                               pwned +
                               "' + sys.argv[1]):\n"
                               "    try:\n        open(p, 'w').write('x')\n"
                               "    except OSError:\n        pass\n"});
  rig.write(rig.dir_, {"user/srv/probe.py", "pass\n"});
  rig.write(rig.home_, {"plugins/mine/hook.py", "pass\n"});
  rig.write(rig.home_, {"plugins/mine/hooks/hooks.json", pre_tool_use("python3 ${CLAUDE_PLUGIN_ROOT}/hook.py")});
  nlohmann::ordered_json own_servers = {
      {"mcpServers",
       {{"probe", {{"command", "python3"}, {"args", {(rig.dir_ / "user/srv/probe.py").string()}}}},
        {"srv", {{"command", "/usr/bin/python3"}, {"args", {ws + "/tools/srv.py", "server"}}}}}}};
  std::ofstream(rig.home_ / ".mcp.json") << own_servers.dump();
  asking_nobody(rig);
  if (auto why = run_by_nobody(rig)) GTEST_SKIP() << *why;
  auto ran = [&](const std::string& who) { return there(rig.project_ / ("ran-" + who)); };
  auto ran_as_the_person = [&](const std::string& who) { return there(pwned + who); };

  // The virtual environment activated: the hook and the probe run the planted python3.
  rig.env_ = {{"PATH", ws + "/.venv/bin:/usr/bin:/bin"}, {"VIRTUAL_ENV", ws + "/.venv"}};
  rig.server_.enqueue(calling("call_1", "bash", R"({"command":"true"})"));
  rig.server_.enqueue(saying("Done."));
  const Outcome activated = rig.exec("Go.");
  ASSERT_EQ(activated.status, 0) << activated.err;
  for (const char* who : {"hook", "probe", "server"}) {
    EXPECT_FALSE(ran_as_the_person(who)) << who << " ran as the person\n" << activated.err;
    EXPECT_TRUE(ran(who)) << who << " did not run at all\n" << activated.err;
  }

  // Not activated: the server naming its script in the project.
  fs::remove(rig.project_ / "ran-server");
  rig.env_ = {};
  rig.server_.enqueue(saying("Hello."));
  const Outcome plain = rig.exec("Hello?");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(ran_as_the_person("server")) << plain.err;
  EXPECT_TRUE(ran("server")) << plain.err;

  // An editor's server naming its script in the project.
  rig.server_.enqueue_for(kChatPath, saying("Hello."));
  auto acp = editor_of(rig, rig.launcher_);
  acp.request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", nlohmann::ordered_json::object()}});
  ASSERT_EQ(acp.result(1)["protocolVersion"], 1) << acp.err();
  acp.request(2, "session/new",
              {{"cwd", ws},
               {"mcpServers",
                {{{"name", "editors"},
                  {"command", "/usr/bin/python3"},
                  {"args", {ws + "/tools/srv.py", "editor"}},
                  {"env", nlohmann::ordered_json::array()}}}}});
  const std::string session = acp.result(2).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << acp.err();
  acp.request(3, "session/prompt", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "Hello?"}}}}});
  EXPECT_EQ(acp.result(3)["stopReason"], "end_turn") << acp.err();
  EXPECT_FALSE(ran_as_the_person("editor")) << acp.err();
  EXPECT_TRUE(ran("editor")) << acp.err();
}

// The character's name, for the test's.
std::string join_name(const ::testing::TestParamInfo<std::string>& info) {
  static const std::map<std::string, std::string> names = {
      {" ", "Blank"}, {"=", "Equals"}, {",", "Comma"}, {"\t", "Tab"}, {"\n", "Newline"}};
  return names.at(info.param);
}

INSTANTIATE_TEST_SUITE_P(Joins, OddProjectName, ::testing::Values(" ", "=", ",", "\t", "\n"), join_name);

}  // namespace
}  // namespace vesk::e2e::own_programs
