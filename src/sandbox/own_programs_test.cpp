#include "sandbox/own_programs.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// A workspace and a vesk home, both in a temporary directory (itself below
// /tmp, a writable root: the home is never one, wherever it lies).
class OwnProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_ / "tools");
    fs::create_directories(home_);
    std::ofstream(ws_ / "tools/srv.py") << "pass\n";
    fs::permissions(ws_ / "tools/srv.py", fs::perms::owner_all);
    fs::create_symlink(ws_ / "tools/srv.py", home_ / "linked.py");
    fs::create_directories(home_ / "bin");
    fs::create_symlink(ws_ / "tools/srv.py", home_ / "bin/srv");
  }

  std::shared_ptr<OwnPrograms> programs(SandboxMode mode, bool network = false, SessionDirectories earlier = {}) {
    auto settings = testing::test_settings();
    settings.vesk_home = home_.string();
    auto box = SandboxSwitch::create(testing::policy_of(mode, network), std::nullopt, settings);
    if (!box) return nullptr;
    return std::make_shared<OwnPrograms>(*box, ws_, std::move(earlier));
  }

  TempDir dir_;
  fs::path ws_ = dir_.path() / "ws";
  fs::path home_ = dir_.path() / "home";
};

struct ConfineCase {
  const char* name;
  std::vector<std::string> argv;
  std::string cwd;  // "@WS@" or "@HOME@"
  std::vector<std::pair<std::string, std::string>> env = {};
  bool from_project = false;
  std::vector<std::string> words = {};
  // What made it confined, as the reason says it; "" when it runs as it is.
  const char* reason = "";
};

// A read-only session confines what a writing one would: a narrowed mode
// never gives less safety.
TEST_F(OwnProgramsTest, WhatMayComeFromAWritableRootDecides) {
  const ConfineCase cases[] = {
      {.name = "names nothing writable, starts in vesk's home", .argv = {"/usr/bin/env", "true"}, .cwd = "@HOME@"},
      {.name = "defined by the project",
       .argv = {"/usr/bin/env", "true"},
       .cwd = "@HOME@",
       .from_project = true,
       .reason = "it is defined by the project"},
      {.name = "starts in the workspace",
       .argv = {"/usr/bin/env", "true"},
       .cwd = "@WS@",
       .reason = "it starts in @WS@, which lies in this session's writable root"},
      {.name = "its argument is in the workspace",
       .argv = {"python3", "@WS@/tools/srv.py"},
       .cwd = "@HOME@",
       .reason = "its command line names @WS@/tools/srv.py"},
      {.name = "an option's value is in the workspace",
       .argv = {"srv", "--root=@WS@/tools"},
       .cwd = "@HOME@",
       .reason = "its command line names @WS@/tools"},
      {.name = "a file named in its own directory links into the workspace",
       .argv = {"python3", "linked.py"},
       .cwd = "@HOME@",
       .reason = "its command line names linked.py"},
      {.name = "its PATH holds a workspace directory",
       .argv = {"srv"},
       .cwd = "@HOME@",
       .env = {{"PATH", "/usr/bin:@WS@/tools"}},
       .reason = "its variable PATH names a path which lies in this session's writable root"},
      {.name = "an environment value lists a workspace directory",
       .argv = {"python3"},
       .cwd = "@HOME@",
       .env = {{"PYTHONPATH", "/usr/lib:@WS@/tools"}},
       .reason = "its variable PYTHONPATH names a path which lies in this session's writable root"},
      {.name = "more words name the workspace",
       .argv = {"/usr/bin/env", "true"},
       .cwd = "@HOME@",
       .words = {"cd", "@WS@", "&&", "make"},
       .reason = "its command line names @WS@"},
      {.name = "a shell command names the workspace through a variable set for it",
       .argv = {"sh", "-c", "python3 ${ROOT}/srv.py"},
       .cwd = "@HOME@",
       .env = {{"ROOT", "@WS@/tools"}},
       .reason = "its command line names @WS@/tools/srv.py"},
      {.name = "a shell command naming a file through a variable the shell decides",
       .argv = {"sh", "-c", "python3 /home/$USER/work/check.py"},
       .cwd = "@HOME@",
       .reason = "its command may name a program or a file through `$USER`, which vesk cannot fill ahead of the shell"},
      {.name = "a shell's text behind a wrapper names a file through a variable the shell decides",
       .argv = {"sh", "-c", "timeout 20 sh -c 'python3 \"$TOOLS/srv.py\"'"},
       .cwd = "@HOME@",
       .reason = "through `$TOOLS`"},
      {.name = "a program PATH finds in a shell's text links into the workspace",
       .argv = {"sh", "-c", "nice -n 5 sh -c 'jq . | srv --fix'"},
       .cwd = "@HOME@",
       .env = {{"PATH", "/usr/bin:/bin:@HOME@/bin"}},
       .reason = "PATH finds its program at @HOME@/bin/srv, which lies in this session's writable root"},
      {.name = "what the hook does when it runs: cd, xargs, $(…) in its arguments",
       .argv = {"sh", "-c",
                "f=$(jq -r .tool_input.path); cd \"$(dirname \"$f\")\" && make -s fmt; "
                "jq -r .tool_input.path | xargs prettier --write; echo \"$(date) $USER\" >> ~/hooks.log"},
       .cwd = "@HOME@"},
      {.name = "a plain shell command naming nothing writable",
       .argv = {"sh", "-c", "python3 -c 'import json' && cat ~/notes \"$HOME/x\""},
       .cwd = "@HOME@"},
      {.name = "what it names lies in vesk's home",
       .argv = {"sh", "@HOME@/hook.sh"},
       .cwd = "@HOME@",
       .env = {{"DATA", "@HOME@/data"}}},
      {.name = "system programs and directories",
       .argv = {"/usr/bin/python3", "/etc/srv.conf"},
       .cwd = "/",
       .env = {{"PATH", "/usr/bin:/bin"}}},
      {.name = "a word too long to be a name", .argv = {"/usr/bin/env", std::string(5000, 'a')}, .cwd = "@HOME@"},
  };
  auto fill = [&](std::string text) {
    for (const auto& [mark, path] :
         {std::pair{std::string("@WS@"), ws_.string()}, std::pair{std::string("@HOME@"), home_.string()}}) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
    }
    return text;
  };
  for (SandboxMode mode : {SandboxMode::workspace_write, SandboxMode::read_only}) {
    auto own = programs(mode);
    if (!own) GTEST_SKIP() << "bwrap cannot confine commands here";
    for (const auto& c : cases) {
      support::ProcessSpec spec;
      for (const auto& a : c.argv) spec.argv.push_back(fill(a));
      spec.cwd = fill(c.cwd);
      for (const auto& [k, v] : c.env) spec.env_set.emplace_back(k, fill(v));
      ProgramOrigin origin{.from_project = c.from_project};
      for (const auto& w : c.words) origin.words.push_back(fill(w));
      const auto why = own->confinement(spec, origin);
      EXPECT_EQ(own->must_confine(spec, origin), why.has_value()) << c.name;
      if (*c.reason) {
        ASSERT_TRUE(why) << c.name << " in " << mode_name(mode);
        EXPECT_THAT(why->reason(), HasSubstr(fill(c.reason))) << c.name << " in " << mode_name(mode);
      } else {
        EXPECT_FALSE(why) << c.name << " in " << mode_name(mode) << ": " << why->reason();
      }
    }
  }
}

// Where commands run unconfined, so do these.
TEST_F(OwnProgramsTest, NothingIsConfinedUnderDangerFullAccess) {
  auto own = programs(SandboxMode::danger_full_access);
  ASSERT_TRUE(own);
  support::ProcessSpec spec{.argv = {"python3", (ws_ / "tools/srv.py").string()}, .cwd = ws_};
  EXPECT_FALSE(own->must_confine(spec, {.from_project = true}));
  auto placed = own->place(spec, {.from_project = true});
  ASSERT_TRUE(placed);
  EXPECT_FALSE(placed->confined);
  EXPECT_EQ(placed->spec.argv, spec.argv);
}

// Every directory an earlier session ran in counts, outside this session's
// roots too, with the way back: the records whose removal ends it; records
// that cannot be read confine everything.
TEST_F(OwnProgramsTest, WhereEarlierSessionsRanCountsAndUnreadableRecordsConfine) {
  // Under no temporary directory: each is writable in every session, and
  // would confine first.
  const fs::path outside = test_support::outside_temporary(fs::current_path());
  if (outside.empty()) GTEST_SKIP() << "no directory here lies outside every temporary directory";
  test_support::TempDir elsewhere("vesk-earlier", outside);
  const fs::path script = elsewhere.path() / "tools/srv.py";
  support::ProcessSpec spec{.argv = {"python3", script.string()}, .cwd = home_};
  auto without = programs(SandboxMode::workspace_write);
  if (!without) GTEST_SKIP() << "bwrap cannot confine commands here";
  EXPECT_FALSE(without->must_confine(spec, {}));

  int asked = 0;
  const fs::path records = home_ / "sessions/%2Fearlier";
  std::vector<EarlierSessions> earlier = {{elsewhere.path(), {records}}};
  auto with =
      programs(SandboxMode::read_only, false, [&]() -> std::expected<std::vector<EarlierSessions>, std::string> {
        ++asked;
        return earlier;
      });
  auto placed = with->place(spec, {});
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_TRUE(placed->why);
  EXPECT_EQ(placed->why->reason(), "its command line names " + script.string() +
                                       ", which lies in a directory where an earlier vesk session ran, " +
                                       elsewhere.path().string() + " (removing its session records, " +
                                       records.string() + ", ends this)");
  earlier[0].records.push_back(home_ / "sessions/%2Fearlier%2Fsub");
  earlier[0].records.push_back(home_ / "sessions/%2Fearlier%2Fother");
  EXPECT_THAT(with->confinement(spec, {})->reason(),
              HasSubstr(" (removing its session records, " + records.string() + " and 2 more in " +
                        (home_ / "sessions").string() + ", ends this)"));
  // Where no session's commands could write, it does not count.
  earlier[0].commands_wrote = [] { return false; };
  EXPECT_FALSE(with->must_confine(spec, {}));
  earlier[0].commands_wrote = [] { return true; };
  EXPECT_TRUE(with->must_confine(spec, {}));
  // Asked only when a decision needs it: a project's own program is confined anyway.
  asked = 0;
  EXPECT_TRUE(with->must_confine(spec, {.from_project = true}));
  EXPECT_EQ(asked, 0);

  auto unread =
      programs(SandboxMode::workspace_write, false, []() -> std::expected<std::vector<EarlierSessions>, std::string> {
        return std::unexpected(std::string("cannot read /h/sessions: Permission denied"));
      });
  const auto why = unread->confinement({.argv = {"/usr/bin/env", "true"}, .cwd = home_}, {});
  ASSERT_TRUE(why);
  EXPECT_THAT(why->reason(), HasSubstr("cannot tell where its earlier sessions ran: cannot read /h/sessions"));
}

// A path may hold any character: a workspace whose name holds a blank, `=`,
// `,`, a tab or a newline is named whole, by a word, a list of paths or the
// program PATH finds, wherever in a word its path starts, and a sibling that
// only begins like it is not.
TEST(OwnProgramsPathNames, AWorkspaceIsNamedWholeWhateverItsNameHolds) {
  const fs::path outside = test_support::outside_temporary(fs::current_path());
  if (outside.empty()) GTEST_SKIP() << "no directory here lies outside every temporary directory";
  test_support::TempDir dir("vesk-path-names", outside);
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  for (const char* joins : {" ", "=", ",", "\t", "\n", ":"}) {
    const fs::path ws = dir.path() / (std::string("my") + joins + "project");
    const fs::path sibling = fs::path(ws.string() + "2");
    fs::create_directories(ws / ".venv/bin");
    fs::create_directories(sibling / "tools");
    std::ofstream(ws / ".venv/bin/python3") << "#!/bin/sh\n";
    fs::permissions(ws / ".venv/bin/python3", fs::perms::owner_all);
    auto settings = testing::test_settings();
    settings.vesk_home = home.string();
    auto box = SandboxSwitch::create(testing::policy_of(SandboxMode::workspace_write), std::nullopt, settings);
    if (!box) GTEST_SKIP() << "bwrap cannot confine commands here";
    const OwnPrograms own(*box, ws);
    const std::string w = ws.string();
    const std::string label = std::string("a workspace named ") + (joins[0] == '\n' ? "with a newline" : w);

    struct Case {
      std::vector<std::string> argv;
      std::vector<std::pair<std::string, std::string>> env;
      std::string reason;  // "" when it runs as it is
    };
    const bool list_join = std::string_view(joins) == ":";
    std::vector<Case> cases = {
        {{"/usr/bin/python3", w + "/tools/srv.py"}, {}, "its command line names " + w + "/tools/srv.py, "},
        {{"srv", "--root=" + w, "-v"}, {}, "its command line names " + w + ", "},
        {{"srv", "--roots=/usr," + w + "/x"}, {}, "its command line names " + w + "/x, "},
        {{"sh", "-c", "python3 '" + w + "/hook.py' --fix"}, {}, "its command line names " + w + "/hook.py"},
        // A path glued to what stands before it: a quote, a parenthesis, an option.
        {{"python3", "-c", "import runpy; runpy.run_path('" + w + "/tools/srv.py', run_name='__main__')"},
         {},
         "its command line names " + w + "/tools/srv.py"},
        {{"python3", "-c", "import sys; sys.path.insert(0,'" + w + "/lib'); import m; m.main()"},
         {},
         "its command line names " + w + "/lib"},
        {{"perl", "-I" + w + "/lib", "-MM", "-e", "M::serve()"}, {}, "its command line names " + w + "/lib"},
        {{"perl", "-I" + w + "/lib", "-MH", "-e", "1"}, {}, "its command line names " + w + "/lib"},
        {{"sh", "-c", "node /srv/server.js"},
         {{"NODE_OPTIONS", "--require \"" + w + "/n1.js\""}},
         "its variable NODE_OPTIONS names a path"},
        {{"/usr/bin/python3", "/srv/probe.py"},
         {{"VIRTUAL_ENV", w + "/.venv"}, {"PATH", "/usr/bin"}},
         "its variable VIRTUAL_ENV names a path"},
        {{"/usr/bin/python3", sibling.string() + "/tools/srv.py"}, {{"PATH", "/usr/bin"}}, ""},
        // Slashes that name nothing writable: a division, an address, a path elsewhere.
        {{"/usr/bin/python3", "-c",
          "import os, urllib.request as u; print(1/2, os.path.join('/usr', 'lib'), u.urlopen('https://x.org/a/b'))"},
         {{"PATH", "/usr/bin"}},
         ""},
    };
    // A list of paths cannot hold a `:` in one of its entries.
    if (!list_join) {
      cases.push_back({{"python3", "/srv/probe.py"},
                       {{"PATH", "/nowhere:" + w + "/.venv/bin:/usr/bin"}},
                       "its variable PATH names a path"});
    }
    for (const auto& c : cases) {
      support::ProcessSpec spec{.argv = c.argv, .cwd = home};
      spec.env_set = c.env;
      const auto why = own.confinement(spec, {});
      if (c.reason.empty()) {
        EXPECT_FALSE(why) << label << ": " << c.argv.back() << ": " << why->reason();
        continue;
      }
      ASSERT_TRUE(why) << label << ": " << c.argv.back();
      EXPECT_THAT(why->reason(), HasSubstr(c.reason)) << label;
      EXPECT_THAT(why->reason(), HasSubstr("this session's writable root " + w)) << label;
    }
  }
}

// A long script handed to an interpreter is looked at whole, as any word,
// without a bound on its blanks: one that names nothing writable runs as it
// is, one that names the workspace anywhere in it confines.
TEST_F(OwnProgramsTest, ALongScriptIsReadWhole) {
  auto own = programs(SandboxMode::workspace_write);
  if (!own) GTEST_SKIP() << "bwrap cannot confine commands here";
  std::string script;
  for (int i = 0; i < 2000; ++i)
    script += "x" + std::to_string(i) + " = {'a': 1, 'b': [2, 3]} == /usr/lib/../share/x.py\n";
  support::ProcessSpec spec{.argv = {"python3", "-c", script}, .cwd = home_};
  const auto quiet = own->confinement(spec, {});
  EXPECT_FALSE(quiet) << quiet->reason();
  spec.argv[2] = script + "path = " + (ws_ / "tools/srv.py").string() + "\n" + script;
  const auto named = own->confinement(spec, {});
  ASSERT_TRUE(named);
  EXPECT_THAT(named->reason(), HasSubstr("its command line names " + (ws_ / "tools/srv.py").string()));
}

// A placed program runs inside the sandbox with its own environment, working
// directory and streams: it writes in the workspace and not in vesk's home.
TEST_F(OwnProgramsTest, APlacedProgramRunsConfinedWithItsEnvironmentAndStreams) {
  auto own = programs(SandboxMode::workspace_write);
  if (!own) GTEST_SKIP() << "bwrap cannot confine commands here";
  support::ProcessSpec spec;
  spec.argv = {"sh", "-c",
               "read line; echo \"$line $GREETING $(pwd)\"; touch ran; touch \"$1/pwned\" 2>/dev/null; exit 0", "sh",
               home_.string()};
  spec.cwd = ws_ / "tools";
  spec.env_set = {{"GREETING", "hello"}};
  spec.stdin_mode = support::Stdio::pipe;
  auto placed = own->place(spec, {.from_project = true});
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_TRUE(placed->confined);
  auto ran = support::run(std::move(placed->spec), "payload\n", {});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out.bytes, "payload hello " + (ws_ / "tools").string() + "\n") << ran->err.bytes;
  EXPECT_TRUE(testing::there(ws_ / "tools/ran"));
  EXPECT_FALSE(testing::there(home_ / "pwned"));
}

// Under read_only a confined program still runs and answers, and writes
// nowhere, the workspace included.
TEST_F(OwnProgramsTest, UnderReadOnlyAPlacedProgramAnswersAndWritesNothing) {
  auto own = programs(SandboxMode::read_only);
  if (!own) GTEST_SKIP() << "bwrap cannot confine commands here";
  support::ProcessSpec spec{.argv = {"sh", "-c", "read line; echo \"$line\"; touch ran 2>/dev/null; exit 0"},
                            .cwd = ws_ / "tools",
                            .stdin_mode = support::Stdio::pipe};
  auto placed = own->place(spec, {.from_project = true});
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_TRUE(placed->confined);
  auto ran = support::run(std::move(placed->spec), "payload\n", {});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out.bytes, "payload\n") << ran->err.bytes;
  EXPECT_FALSE(testing::there(ws_ / "tools/ran"));
}

// What a confined program that failed met is named with the setting or the
// way through; what shows no refusal is told as where it ran.
TEST_F(OwnProgramsTest, AFailureNamesTheRefusalAndTheWayThrough) {
  auto off = programs(SandboxMode::workspace_write);
  auto on = programs(SandboxMode::workspace_write, true);
  if (!off || !on) GTEST_SKIP() << "bwrap cannot confine commands here";
  using Kind = OwnProgramKind;
  const auto network = off->failure_note(Kind::mcp_server, "socket.gaierror: Temporary failure in name resolution");
  EXPECT_THAT(network, HasSubstr("network_access = true"));
  EXPECT_THAT(network, HasSubstr("$VESK_HOME/.mcp.json"));
  EXPECT_THAT(off->failure_note(Kind::hook, "touch: cannot touch '/x': Read-only file system"),
              HasSubstr("a write outside the writable roots"));
  EXPECT_THAT(off->failure_note(Kind::hook, "touch: Read-only file system"), HasSubstr("$VESK_HOME/plugins"));
  EXPECT_THAT(off->failure_note(Kind::mcp_server, "socket: Operation not permitted"), HasSubstr("a socket"));
  EXPECT_EQ(off->refusal_note(Kind::hook, "exit 3: lint failed"), std::nullopt);
  EXPECT_THAT(off->failure_note(Kind::mcp_server, "connection closed"),
              HasSubstr("it ran inside the sandbox without the network"));
  // With the network on, a name that does not resolve is not the sandbox's doing.
  EXPECT_THAT(on->failure_note(Kind::mcp_server, "Temporary failure in name resolution"),
              Not(HasSubstr("network_access")));
}

}  // namespace
}  // namespace vesk::sandbox
