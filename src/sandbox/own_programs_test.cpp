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
    fs::create_symlink(ws_ / "tools/srv.py", home_ / "linked.py");
  }

  std::shared_ptr<OwnPrograms> programs(SandboxMode mode, bool network = false) {
    auto settings = testing::test_settings();
    settings.vesk_home = home_.string();
    auto box = SandboxSwitch::create(testing::policy_of(mode, network), std::nullopt, settings);
    if (!box) return nullptr;
    return std::make_shared<OwnPrograms>(*box, ws_);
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
  bool confined = false;
};

TEST_F(OwnProgramsTest, WhatMayComeFromAWritableRootDecides) {
  auto own = programs(SandboxMode::workspace_write);
  if (!own) GTEST_SKIP() << "bwrap cannot confine commands here";
  const ConfineCase cases[] = {
      {"names nothing writable, starts in vesk's home", {"/usr/bin/env", "true"}, "@HOME@"},
      {"defined by the project", {"/usr/bin/env", "true"}, "@HOME@", {}, true, {}, true},
      {"starts in the workspace", {"/usr/bin/env", "true"}, "@WS@", {}, false, {}, true},
      {"its argument is in the workspace", {"python3", "@WS@/tools/srv.py"}, "@HOME@", {}, false, {}, true},
      {"an option's value is in the workspace", {"srv", "--root=@WS@/tools"}, "@HOME@", {}, false, {}, true},
      {"a file named in its own directory links into the workspace",
       {"python3", "linked.py"},
       "@HOME@",
       {},
       false,
       {},
       true},
      {"its PATH holds a workspace directory", {"srv"}, "@HOME@", {{"PATH", "/usr/bin:@WS@/tools"}}, false, {}, true},
      {"an environment value lists a workspace directory",
       {"python3"},
       "@HOME@",
       {{"PYTHONPATH", "/usr/lib:@WS@/tools"}},
       false,
       {},
       true},
      {"a shell command's words name the workspace",
       {"sh", "-c", "x"},
       "@HOME@",
       {},
       false,
       {"cd", "@WS@", "&&", "make"},
       true},
      {"what it names lies in vesk's home", {"sh", "@HOME@/hook.sh"}, "@HOME@", {{"DATA", "@HOME@/data"}}},
      {"system programs and directories", {"/usr/bin/python3", "/etc/srv.conf"}, "/", {{"PATH", "/usr/bin:/bin"}}},
      {"a word too long to be a name", {"/usr/bin/env", std::string(5000, 'a')}, "@HOME@"},
  };
  auto fill = [&](std::string text) {
    for (const auto& [mark, path] :
         {std::pair{std::string("@WS@"), ws_.string()}, std::pair{std::string("@HOME@"), home_.string()}}) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
    }
    return text;
  };
  for (const auto& c : cases) {
    support::ProcessSpec spec;
    for (const auto& a : c.argv) spec.argv.push_back(fill(a));
    spec.cwd = fill(c.cwd);
    for (const auto& [k, v] : c.env) spec.env_set.emplace_back(k, fill(v));
    ProgramOrigin origin{c.from_project, {}};
    for (const auto& w : c.words) origin.words.push_back(fill(w));
    EXPECT_EQ(own->must_confine(spec, origin), c.confined) << c.name;
  }
}

// Where commands run unconfined, so do these; with no writable root nothing
// a confined command wrote can exist.
TEST_F(OwnProgramsTest, NothingIsConfinedOutsideWorkspaceWrite) {
  for (SandboxMode mode : {SandboxMode::danger_full_access, SandboxMode::read_only}) {
    auto own = programs(mode);
    if (!own) GTEST_SKIP() << "bwrap cannot confine commands here";
    support::ProcessSpec spec{.argv = {"python3", (ws_ / "tools/srv.py").string()}, .cwd = ws_};
    EXPECT_FALSE(own->must_confine(spec, {true, {}})) << mode_name(mode);
    auto placed = own->place(spec, {true, {}});
    ASSERT_TRUE(placed);
    EXPECT_FALSE(placed->confined);
    EXPECT_EQ(placed->spec.argv, spec.argv);
  }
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
  auto placed = own->place(spec, {true, {}});
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_TRUE(placed->confined);
  auto ran = support::run(std::move(placed->spec), "payload\n", {});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out.bytes, "payload hello " + (ws_ / "tools").string() + "\n") << ran->err.bytes;
  EXPECT_TRUE(testing::there(ws_ / "tools/ran"));
  EXPECT_FALSE(testing::there(home_ / "pwned"));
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
