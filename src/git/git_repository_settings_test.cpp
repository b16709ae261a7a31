#include "git/git_repository_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_command.hpp"
#include "tests/support/files_test_util.hpp"
#include "tests/support/git_stand_in.hpp"

namespace vesk::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::test::put;
using support::test::TempDir;

// The `-c` settings let git commit without any user configuration.
void git_in(const fs::path& dir, std::vector<std::string> args) {
  support::ProcessSpec spec{.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"},
                            .cwd = dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Configuration handed down through the environment would otherwise reach these calls and change
  // the repository being made.
  spec.env_remove = {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG"};
  auto ran = support::run(std::move(spec), {}, {});
  // A failed call stops the test, showing the subcommand and git's standard error.
  ASSERT_TRUE(ran && ran->status.success()) << args.front() << ": " << (ran ? ran->err.bytes : "");
}

// Append mode keeps what `git init` wrote; a missing file is created with just `text`.
void append(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::app) << text; }

struct SettingsCase {
  std::string_view name;
  std::function<void(const fs::path& repo)> make;
  bool names_no_filter;
  // The default "." starts at the top of the work tree; "sub" or "inner" start in a directory
  // below it.
  std::string_view start = ".";  // relative to the work tree
};

TEST(RepositoryNamesNoFilter, OnlyAPlainRepositoryIsAnswered) {
  const std::vector<SettingsCase> cases = {
      {"a new repository", [](const fs::path&) {}, true},
      {"a directory below its top", [](const fs::path& r) { fs::create_directories(r / "sub"); }, true, "sub"},
      {"sections, comments and quoted values",
       [](const fs::path& r) {
         append(r / ".git/config",
                "# mine\n[user]\n\tname = \"A \\\"B\\\" ; C\" # who\n[remote \"origin\"]\n\turl = x ; y\n"
                "[branch.main]\n\tremote\n");
       },
       true},
      {"a filter", [](const fs::path& r) { append(r / ".git/config", "[filter \"x\"]\n\tclean = cat\n"); }, false},
      {"a filter in capitals", [](const fs::path& r) { append(r / ".git/config", "[FiLtEr \"x\"]\nclean = c\n"); },
       false},
      {"a filter in the old subsection form", [](const fs::path& r) { append(r / ".git/config", "[filter.x]\n"); },
       false},
      {"an include", [](const fs::path& r) { append(r / ".git/config", "[include]\n\tpath = a\n"); }, false},
      {"a conditional include",
       [](const fs::path& r) { append(r / ".git/config", "[includeIf \"gitdir:/\"]\n\tpath = a\n"); }, false},
      {"a filter in the work tree's configuration",
       [](const fs::path& r) { put(r, ".git/config.worktree", "[filter \"x\"]\n"); }, false},
      {"a broken header", [](const fs::path& r) { append(r / ".git/config", "[broken\n"); }, false},
      {"a setting after a header on its line", [](const fs::path& r) { append(r / ".git/config", "[a] b = c\n"); },
       false},
      {"a value continued on the next line",
       [](const fs::path& r) { append(r / ".git/config", "[a]\n\tb = c\\\n[filter \"x\"]\n"); }, false},
      {"an unclosed quote", [](const fs::path& r) { append(r / ".git/config", "[a]\n\tb = \"c\n"); }, false},
      {"a setting before any section", [](const fs::path& r) { put(r, ".git/config", "b = c\n"); }, false},
      {"a configuration that cannot be read", [](const fs::path& r) { fs::permissions(r / ".git/config", {}); }, false},
      {"a common directory elsewhere", [](const fs::path& r) { put(r, ".git/commondir", "../x\n"); }, false},
      {"a .git file naming a repository elsewhere",
       [](const fs::path& r) {
         // Moving the git directory aside and writing a `.git` file that names it makes a
         // repository git would still find; the function must still refuse it.
         fs::rename(r / ".git", r / "elsewhere");
         put(r, ".git", "gitdir: elsewhere\n");
       },
       false},
      {"a .git that git would pass by for the repository above",
       [](const fs::path& r) { put(r, "inner/.git/HEAD", "not a ref\n"); }, false, "inner"},
      {"no repository at all", [](const fs::path& r) { fs::remove_all(r / ".git"); }, false},
  };
  // Each case gets its own repository, so no change made by one case reaches another.
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path repo = dir.path() / "repo";
    fs::create_directories(repo);
    // The repository starts as `git init` leaves it, which the first case expects to be answered
    // true.
    git_in(repo, {"init", "-q"});
    c.make(repo);
    // Running as root, an unreadable file is read anyway.
    if (c.name == "a configuration that cannot be read" && ::geteuid() == 0) continue;
    // A relative start is joined to the repository's top.
    EXPECT_EQ(repository_names_no_filter(repo / c.start), c.names_no_filter);
  }
}

TEST(RepositoryNamesNoFilter, AVariableThatMovesGitLeavesItUnanswered) {
  TempDir dir;
  git_in(dir.path(), {"init", "-q"});
  // The plain repository is answered first, so each false below comes from the variable alone.
  ASSERT_TRUE(repository_names_no_filter(dir.path()));
  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_CEILING_DIRECTORIES"}) {
    SCOPED_TRACE(name);
    ::setenv(name, "/", 1);
    // Only the variable's presence counts; the value "/" is otherwise arbitrary.
    EXPECT_FALSE(repository_names_no_filter(dir.path()));
    ::unsetenv(name);
  }
}

// The listing is the second git of a status; a repository that plainly
// names no filter goes without it.
TEST(RepositoryNamesNoFilter, AStatusInAPlainRepositoryStartsOneGit) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  git_in(repo, {"init", "-q"});
  const fs::path log = dir.path() / "calls";
  // The script appends its fourth argument to the log; for the calls made here that argument is
  // the git subcommand.
  test_support::GitStandIn stand_in(dir.path() / "bin", "echo \"$4\" >> '" + log.string() + "'");
  auto count_calls = [&] {
    auto git = git_command_in_repository({.args = {"status", "--porcelain"}, .cwd = repo, .time_limit = 60s});
    EXPECT_TRUE(git);
    if (git) {
      EXPECT_TRUE(support::run(std::move(git->spec), {}, git->limits));
    }
    std::ifstream in(log);
    std::stringstream calls;
    calls << in.rdbuf();
    // Removing the log makes each count start from empty.
    fs::remove(log);
    return calls.str();
  };
  // A fresh repository names no filter, so only the status itself runs.
  EXPECT_EQ(count_calls(), "status\n");
  // Once a filter section is added the answer is no longer sure, and the settings are listed by a
  // second git before the status.
  append(repo / ".git/config", "[filter \"x\"]\n\tclean = cat\n");
  EXPECT_EQ(count_calls(), "config\nstatus\n");
}

}  // namespace
}  // namespace vesk::git
