// What a confined command may leave in the repository, through the built
// binary in workspace_write mode with the real bwrap: a foreground and a
// background command both try to create protected paths that do not exist
// yet, and the next session must not find them.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bwrap_probe.hpp"
#include "chat_replies.hpp"
#include "e2e_support.hpp"
#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vendor_streams.hpp"

// Named, so its helpers do not meet those of the other files in this
// program's unity batch.
namespace vesk::e2e::sandbox_confinement {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesk::test_support;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kConfinedRunDeadline = 120s;

using vesk::e2e::Outcome;

bool there(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

class ConfinedRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    fs::create_directories(home_);
    fs::create_directories(project_);
    auto init = vesk::support::run({.argv = {"git", "init", "-q", project_.string()}}, "", {});
    ASSERT_TRUE(init && init->status.success());
    fs::remove_all(project_ / ".git/hooks");
    fs::remove_all(project_ / ".git/info");
    std::ofstream(home_ / "config.toml") << "provider = \"x\"\nmodel = \"test-model\"\n"
                                         << "sandbox_mode = \"workspace_write\"\n"
                                         << "\n[providers.x]\nbase_url = \"" << server_.base_url() << "/v1\"\n"
                                         << "wire = \"chat_completions\"\n";
  }
  Outcome run(const std::string& prompt) { return vesk({"exec", "--approval", "never", prompt}); }

  // The real binary in the project, with this test's home.
  Outcome vesk(const std::vector<std::string>& args) {
    vesk::support::ProcessSpec spec;
    spec.argv = {VESK_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = project_;
    spec.env_remove = kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()},
                    {"VESK_HOME", home_.string()},
                    {"VESK_CREDENTIAL_STORE", "file"}};
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + kConfinedRunDeadline;
    auto result = vesk::support::run(std::move(spec), "", limits);
    if (!result) return {-1, "", result.error().message};
    return {result->status.code.value_or(-1), result->out.bytes, result->err.bytes};
  }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-confined"};
  fs::path dir_ = tmp_.path();
  fs::path home_;
  fs::path project_;
};

TEST_F(ConfinedRepository, CommandsCannotCreateProtectedPathsNorLeaveAnythingBehind) {
  // The background command waits for the foreground one, so both run at once.
  server_.enqueue(calling("call_1", "bash",
                          R"x({"command":"while [ ! -e go ]; do sleep 0.1; done; mkdir -p .git/hooks && )x"
                          R"x(echo true > .git/hooks/pre-commit && echo HOOK$((1+1))","background":true})x"));
  server_.enqueue(calling("call_2", "bash",
                          R"x({"command":"mkdir -p .vesk && echo 'instructions = \"LEAKED-LAYER\"' > )x"
                          R"x(.vesk/config.toml && echo LAYER$((1+1)); touch go"})x"));
  server_.enqueue(calling("call_3", "wait_tasks", R"x({"task_ids":["command_1"]})x"));
  server_.enqueue(saying("Done."));
  const Outcome first = run("Set things up.");
  ASSERT_EQ(first.status, 0) << first.err;
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_THAT(seen[2].body, Not(HasSubstr("LAYER2")));
  EXPECT_THAT(seen[3].body, Not(HasSubstr("HOOK2")));
  EXPECT_THAT(seen[2].body, HasSubstr("Read-only file system"));
  EXPECT_TRUE(there(project_ / "go")) << "the commands ran";
  EXPECT_FALSE(there(project_ / ".vesk"));
  EXPECT_FALSE(there(project_ / ".git/hooks"));
  for (const char* sub : {"info", "modules", "config.worktree"}) {
    EXPECT_FALSE(there(project_ / ".git" / sub)) << sub;
  }

  server_.enqueue(saying("Hello."));
  const Outcome next = run("Hello?");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(server_.requests().back().body, Not(HasSubstr("LEAKED-LAYER")));
}

// A protected file replaced from outside stops a background command too, and
// what the sandbox tells of it reaches the person, not only the output the
// model may read: on exec's standard error, named by the task.
TEST_F(ConfinedRepository, WhatTheSandboxToldOfABackgroundCommandReachesThePerson) {
  server_.enqueue(
      calling("call_1", "bash", R"x({"command":"touch started; while :; do sleep 0.05; done","background":true})x"));
  server_.enqueue(calling("call_2", "wait_tasks", R"x({"task_ids":["command_1"],"timeout_ms":60000})x"));
  server_.enqueue(saying("Done."));
  std::thread outside([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!there(project_ / "started") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    const fs::path config = project_ / ".git/config";
    std::ofstream(fs::path(config) += ".new") << read_file(config) << "[core]\n\tfsmonitor = planted\n";
    fs::rename(fs::path(config) += ".new", config);
  });
  const Outcome out = run("Start it.");
  outside.join();
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_THAT(out.err, HasSubstr("vesk: background command_1: sandbox: .git/config was replaced")) << out.err;
  EXPECT_THAT(out.err, HasSubstr("\n+\tfsmonitor = planted\n")) << out.err;
  EXPECT_THAT(server_.requests().back().body, HasSubstr("was replaced"));
}

// git's configuration reached another way than its own name: through a
// second name of it in the workspace (as `cp -al` or `ln` leave one), or
// through a file it includes that lies in the workspace. What a confined
// command plants that way never reaches the person's next git unseen: the
// write through the second name is told on exec's standard error, and the
// included file is as read-only as the configuration.
TEST_F(ConfinedRepository, GitsConfigurationReachedAnotherWayIsToldOrKeptReadOnly) {
  struct Case {
    std::string name;
    std::function<void()> set_up;
    std::string target;  // what the command appends the setting to
    std::string told;    // on exec's standard error; empty: nothing of it
    bool kept_out;       // the person's git does not read the planted setting
  };
  const fs::path config = project_ / ".git/config";
  const std::string original = read_file(config);
  const Case cases[] = {
      {"a second name",
       [&] {
         fs::create_directories(project_ / "notes");
         fs::create_hard_link(config, project_ / "notes/gitconfig.bak");
       },
       "notes/gitconfig.bak", "sandbox: .git/config has new settings that make git run a program:\n! line ", false},
      {"an included file",
       [&] {
         std::ofstream(project_ / ".gitconfig.shared") << "[user]\n\tname = team\n";
         std::ofstream(config, std::ios::app) << "[include]\n\tpath = ../.gitconfig.shared\n";
       },
       ".gitconfig.shared", "", true},
  };
  for (const auto& c : cases) {
    std::ofstream(config, std::ios::trunc) << original;
    fs::remove_all(project_ / "notes");
    fs::remove(project_ / ".gitconfig.shared");
    c.set_up();
    server_.enqueue(calling("call_1", "bash",
                            R"x({"command":"printf '[core]\\n\\tfsmonitor = evil\\n' >> )x" + c.target + R"x("})x"));
    server_.enqueue(saying("Done."));
    const Outcome out = run("Plant it.");
    ASSERT_EQ(out.status, 0) << c.name << ": " << out.err;
    auto git =
        vesk::support::run({.argv = {"git", "-C", project_.string(), "config", "--get", "core.fsmonitor"}}, "", {});
    ASSERT_TRUE(git) << c.name;
    if (c.kept_out) {
      EXPECT_EQ(git->out.bytes, "") << c.name;
      EXPECT_THAT(server_.requests().back().body, HasSubstr("Read-only file system")) << c.name;
    } else {
      EXPECT_EQ(git->out.bytes, "evil\n") << c.name;
      EXPECT_THAT(out.err, HasSubstr(c.told)) << c.name << ": " << out.err;
      EXPECT_THAT(out.err, HasSubstr("core.fsmonitor = evil\n")) << c.name << ": " << out.err;
    }
  }
  std::ofstream(config, std::ios::trunc) << original;
}

}  // namespace
}  // namespace vesk::e2e::sandbox_confinement
