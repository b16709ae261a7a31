/*
 * Checks the guards of git_command against a real repository that names a program for every way
 * git could start one while showing a change. Each such program touches one marker file, so the
 * marker's presence after a guarded call proves a program ran. The fixture builds the repository
 * with plain, unguarded git, and the tests then run guarded git_command calls through run_git. A
 * last test checks the argument order and settings without starting git.
 */
#include "support/git_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "support/dir_walk_test_util.hpp"

namespace vesk::support {
namespace {

using namespace std::chrono_literals;
using test::put;
using test::TempDir;

// A sixty-second limit leaves room for a slow machine. A failed start is reported and yields an
// empty RunOutput, so the checks that follow fail instead of reading nothing.
RunOutput run_git(const TempDir& dir, std::vector<std::string> args, bool clear_git_environment = false) {
  auto git = git_command(
      {.args = std::move(args), .cwd = dir.path(), .time_limit = 60s, .clear_git_environment = clear_git_environment});
  auto ran = run(std::move(git.spec), {}, git.limits);
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
  return ran ? std::move(*ran) : RunOutput{};
}

// A repository whose configuration and attributes name programs for every
// way git could start one while showing a change.
class HostileRepository : public ::testing::Test {
 protected:
  // The fsmonitor hook is named by the last git call, and a.txt changes after it, so the committed
  // "one" differs from "two" in the work tree.
  void SetUp() override {
    git({"init", "-q"});
    put(dir_.path(), ".gitattributes", "*.txt diff=evil\n");
    put(dir_.path(), "a.txt", "one\n");
    git({"add", "."});
    git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "init"});
    // Each program only creates the marker, so a run leaves a file that the tests can look for.
    const std::string touch = fmt::format("touch '{}'", marker().native());
    git({"config", "diff.evil.command", touch});
    git({"config", "diff.evil.textconv", touch});
    git({"config", "diff.external", touch});
    put(dir_.path(), "hook", fmt::format("#!/bin/sh\n{}\n", touch));
    // The hook must be executable, or git could not run it as fsmonitor or as an inherited
    // external diff.
    std::filesystem::permissions(dir_.path() / "hook", std::filesystem::perms::owner_all);
    git({"config", "core.fsmonitor", (dir_.path() / "hook").native()});
    put(dir_.path(), "a.txt", "two\n");
  }
  // ASSERT_TRUE here returns only from this helper, not from SetUp.
  void git(std::vector<std::string> args) {
    ProcessSpec spec{.argv = {"git"}, .cwd = dir_.path()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto ran = run(std::move(spec), {}, {});
    ASSERT_TRUE(ran && ran->status.success()) << fmt::format("{}", args.front());
  }
  std::filesystem::path marker() const { return dir_.path() / "ran"; }
  TempDir dir_;
};

TEST_F(HostileRepository, ShowingAChangeRunsNoneOfItsPrograms) {
  const std::vector<std::vector<std::string>> commands = {
      {"diff"}, {"diff", "--stat"}, {"log", "-p", "-1"}, {"show"}, {"status", "--porcelain"}};
  for (const auto& command : commands) {
    auto out = run_git(dir_, command);
    EXPECT_TRUE(out.status.success()) << command.front() << ": " << out.err.bytes;
    EXPECT_FALSE(std::filesystem::exists(marker())) << command.front();
  }
  // The guards keep the diff itself: git's own output still shows the new line.
  EXPECT_NE(run_git(dir_, {"diff"}).out.bytes.find("+two"), std::string::npos);
}

TEST_F(HostileRepository, AnInheritedExternalDiffDoesNotRun) {
  ::setenv("GIT_EXTERNAL_DIFF", fmt::format("{}/hook", dir_.str()).c_str(), 1);
  auto out = run_git(dir_, {"diff"});
  ::unsetenv("GIT_EXTERNAL_DIFF");
  EXPECT_TRUE(out.status.success()) << out.err.bytes;
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(HostileRepository, AClearedEnvironmentKeepsGitInItsOwnRepository) {
  ::setenv("GIT_DIR", "/nonexistent", 1);
  // With GIT_DIR inherited, git looks in /nonexistent and fails; dropping every GIT_* variable
  // lets it find the repository in dir.
  auto inherited = run_git(dir_, {"rev-parse", "--git-dir"});
  auto cleared = run_git(dir_, {"rev-parse", "--git-dir"}, true);
  ::unsetenv("GIT_DIR");
  EXPECT_FALSE(inherited.status.success());
  EXPECT_TRUE(cleared.status.success()) << cleared.err.bytes;
}

TEST(GitCommand, GuardsComeBeforeTheCallersOptionsAndTheSubcommand) {
  auto git = git_command({.args = {"diff", "--shortstat"}, .time_limit = 5s, .options = {"--git-dir", "g"}});
  EXPECT_EQ(git.spec.argv, (std::vector<std::string>{"git", "-c", "core.fsmonitor=false", "--git-dir", "g", "diff",
                                                     "--no-ext-diff", "--no-textconv", "--shortstat"}));
  EXPECT_EQ(git.spec.stdin_mode, Stdio::null);
  EXPECT_EQ(git.spec.env_set, (std::vector<std::pair<std::string, std::string>>{{"GIT_OPTIONAL_LOCKS", "0"}}));
  // The deadline was computed before this now, so it can only be earlier.
  EXPECT_LE(git.limits.deadline, std::chrono::steady_clock::now() + 5s);
}

}  // namespace
}  // namespace vesk::support
