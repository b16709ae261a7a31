/*
 * Tests for the two git command builders: git_command, whose argument list, standard input and
 * environment are checked directly, and git_command_in_repository, which must keep a repository's
 * own configuration from starting programs. Each hostile case plants programs that only touch a
 * marker file, runs a command through the builder, then checks that the marker is absent and the
 * output is exactly what git's built-in behaviour gives. HostileRepository is a gtest fixture;
 * PlantedRepository is built afresh for each table row. Environment variables are set in this
 * process just around a run, so the child inherits them, and are removed afterwards so later cases
 * start clean.
 */
#include "git/git_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/files_test_util.hpp"

namespace vesk::git {
namespace {

using namespace std::chrono_literals;
using support::test::put;
using support::test::TempDir;

// Runs git through git_command in dir with a 60 second limit. A failure to start is reported as a
// test failure with its message, and an empty RunOutput is returned so callers can still inspect
// fields without a null check.
support::RunOutput run_git(const TempDir& dir, std::vector<std::string> args, bool clear_git_environment = false) {
  auto git = git_command(
      {.args = std::move(args), .cwd = dir.path(), .time_limit = 60s, .clear_git_environment = clear_git_environment});
  auto ran = support::run(std::move(git.spec), {}, git.limits);
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
  return ran ? std::move(*ran) : support::RunOutput{};
}

// A repository whose configuration and attributes name programs for every
// way git could start one while showing a change.
class HostileRepository : public ::testing::Test {
 protected:
  // Commits first and only then names the programs, so the setup commands run before any hostile
  // setting exists. The final write of a.txt leaves an uncommitted change, so every command in the
  // tests has something to diff or report.
  void SetUp() override {
    git({"init", "-q"});
    put(dir_.path(), ".gitattributes", "*.txt diff=evil\n");
    put(dir_.path(), "a.txt", "one\n");
    git({"add", "."});
    git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "init"});
    const std::string touch = fmt::format("touch '{}'", marker().native());
    git({"config", "diff.evil.command", touch});
    git({"config", "diff.evil.textconv", touch});
    git({"config", "diff.external", touch});
    put(dir_.path(), "hook", fmt::format("#!/bin/sh\n{}\n", touch));
    // owner_all makes the script executable, so git could actually run it as the fsmonitor hook if
    // the guard failed.
    std::filesystem::permissions(dir_.path() / "hook", std::filesystem::perms::owner_all);
    git({"config", "core.fsmonitor", (dir_.path() / "hook").native()});
    put(dir_.path(), "a.txt", "two\n");
  }
  // Runs git directly, not through git_command, so setup gets no guards. Because ASSERT_TRUE works
  // inside a void function, a failed step ends SetUp and the test is not run.
  void git(std::vector<std::string> args) {
    support::ProcessSpec spec{.argv = {"git"}, .cwd = dir_.path()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto ran = support::run(std::move(spec), {}, {});
    ASSERT_TRUE(ran && ran->status.success()) << fmt::format("{}", args.front());
  }
  std::filesystem::path marker() const { return dir_.path() / "ran"; }
  TempDir dir_;
};

TEST_F(HostileRepository, ShowingAChangeRunsNoneOfItsPrograms) {
  const std::vector<std::vector<std::string>> commands = {
      {"diff"}, {"diff", "--stat"}, {"log", "-p", "-1"}, {"show"}, {"status", "--porcelain"}};
  for (const auto& command : commands) {
    // Each command runs from a fresh builder with the fixture's changed a.txt, so a single guard
    // missing for one subcommand shows up as a marker, tagged with that command's name.
    auto out = run_git(dir_, command);
    EXPECT_TRUE(out.status.success()) << command.front() << ": " << out.err.bytes;
    EXPECT_FALSE(std::filesystem::exists(marker())) << command.front();
  }
  // Proves the diff was really produced by git's built-in driver, not suppressed: the work tree
  // line "two" shows as an added line.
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
  auto inherited = run_git(dir_, {"rev-parse", "--git-dir"});
  auto cleared = run_git(dir_, {"rev-parse", "--git-dir"}, true);
  ::unsetenv("GIT_DIR");
  EXPECT_FALSE(inherited.status.success());
  EXPECT_TRUE(cleared.status.success()) << cleared.err.bytes;
}

TEST(GitCommand, GuardsComeBeforeTheCallersOptionsAndTheSubcommand) {
  // The expected argv fixes the order: --no-pager and the fsmonitor override first, then the
  // caller's options, then the subcommand, its --no-ext-diff and --no-textconv, and only then the
  // caller's own arguments.
  auto git = git_command({.args = {"diff", "--shortstat"}, .time_limit = 5s, .options = {"--git-dir", "g"}});
  EXPECT_EQ(git.spec.argv, (std::vector<std::string>{"git", "--no-pager", "-c", "core.fsmonitor=false", "--git-dir",
                                                     "g", "diff", "--no-ext-diff", "--no-textconv", "--shortstat"}));
  EXPECT_EQ(git.spec.stdin_mode, support::Stdio::null);
  EXPECT_EQ(git.spec.env_set, (std::vector<std::pair<std::string, std::string>>{{"GIT_OPTIONAL_LOCKS", "0"}}));
  // The deadline is taken from time_limit when the command is built, so it can be no later than
  // now plus 5 seconds at this check.
  EXPECT_LE(git.limits.deadline, std::chrono::steady_clock::now() + 5s);
}

// A committed a.txt whose attributes name the filter and diff driver `pwn`,
// inside a directory that also holds the programs a case plants and the
// marker they would touch.
class PlantedRepository {
 public:
  // The work tree is a subdirectory, so programs and the marker planted in the parent lie outside
  // it and never show up in status output.
  PlantedRepository() {
    std::filesystem::create_directories(repo());
    git({"init", "-q"});
    put(repo(), "a.txt", "one\n");
    put(repo(), ".gitattributes", "a.txt filter=pwn diff=pwn\n");
    commit();
  }
  std::filesystem::path repo() const { return dir_.path() / "repo"; }
  std::filesystem::path marker() const { return dir_.path() / "ran"; }
  std::string touch() const { return fmt::format("touch '{}'", marker().native()); }
  // An executable outside the work tree that touches the marker.
  std::string program(std::string_view name) const {
    // The script touches the marker, then copies stdin to stdout with cat, so a filter or helper
    // that does run still passes content through unchanged and only the marker reveals it.
    put(dir_.path(), name, fmt::format("#!/bin/sh\n{}\ncat\n", touch()));
    std::filesystem::permissions(dir_.path() / name, std::filesystem::perms::owner_all);
    return (dir_.path() / name).native();
  }
  // Setup runs without the builder. Identity and commit.gpgsign=false are given on the command
  // line so commits need no user configuration, and inherited configuration variables are removed
  // so the outer environment cannot change setup.
  void git(std::vector<std::string> args, const std::filesystem::path& in = {}) const {
    support::ProcessSpec spec{
        .argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"},
        .cwd = in.empty() ? repo() : in};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_remove = {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG"};
    auto ran = support::run(std::move(spec), {}, {});
    // ASSERT_TRUE in a const void member returns from this helper only; the message joins the
    // arguments and adds git's stderr when the process ran.
    ASSERT_TRUE(ran && ran->status.success()) << fmt::format("{}: {}", fmt::join(args, " "), ran ? ran->err.bytes : "");
  }
  void config(const std::string& key, const std::string& value) const { git({"config", key, value}); }
  void commit(const std::filesystem::path& in = {}) const {
    git({"add", "."}, in);
    git({"commit", "-qm", "c"}, in);
  }
  // A new modification time makes git read the file again, through its filter.
  void stat_dirty(std::string_view rel) const {
    const auto path = repo() / rel;
    // Moving the time back 100 seconds leaves the content as committed but makes the index's
    // stored stat stale, so status must re-read the file through its clean filter.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - 100s);
  }

 private:
  TempDir dir_;
};

// One row of the hostile-program table below: how to plant a program, which command to run, and
// what it must print.
struct Planting {
  std::string_view name;
  std::function<void(const PlantedRepository&)> plant;
  std::vector<std::string> command;
  // Its whole standard output; none when the command must fail.
  std::optional<std::string> output;
  // Variables set in the test's own environment only around the command, so the child inherits
  // them; each pair is unset afterwards.
  std::vector<std::pair<const char*, std::string>> inherited = {};
  std::string_view run_in = ".";  // relative to the repository's work tree
};

// Returns git's stdout only when the builder succeeded, the process ran and git exited with
// success; every other outcome becomes nullopt, which the table uses for commands that must fail.
std::optional<std::string> run_in_repository(const std::filesystem::path& repo, std::vector<std::string> args) {
  auto git = git_command_in_repository({.args = std::move(args), .cwd = repo, .time_limit = 60s});
  if (!git) return std::nullopt;
  auto ran = support::run(std::move(git->spec), {}, git->limits);
  if (!ran || !ran->status.success()) return std::nullopt;
  return std::move(ran->out.bytes);
}

const std::vector<std::string> kStatus = {"status", "--porcelain"};
const std::string kOneLineChanged = " 1 file changed, 1 insertion(+), 1 deletion(-)\n";

std::string filter_section(const PlantedRepository& r, std::string_view variable = "clean") {
  // With the default variable this writes a filter "pwn" section whose clean command is the marker
  // touch followed by cat, quoted so the semicolon stays in the value.
  return fmt::format("[filter \"pwn\"]\n\t{} = \"{}; cat\"\n", variable, r.touch());
}

// Points the repository's common directory, where git reads its
// configuration, at a copy in the work tree with a configuration of its own.
void redirect_common_directory(const PlantedRepository& r, const std::string& config) {
  const auto evil = r.repo() / "evil";
  std::filesystem::create_directories(evil);
  for (const char* part : {"objects", "refs"}) {
    // Copying objects and refs keeps the redirected common directory a usable repository, so
    // status still succeeds while reading evil/config.
    std::filesystem::copy(r.repo() / ".git" / part, evil / part, std::filesystem::copy_options::recursive);
  }
  put(evil, "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n" + config);
  put(r.repo(), ".git/commondir", "../evil\n");
}

// A partial clone whose blob of a.txt is missing: showing the change fetches
// it from the promisor remote.
void drop_blob_of_a_partial_clone(const PlantedRepository& r) {
  support::ProcessSpec spec{.argv = {"git", "rev-parse", "HEAD:a.txt"}, .cwd = r.repo()};
  auto blob = support::run(std::move(spec), {}, {});
  ASSERT_TRUE(blob && blob->status.success());
  // rev-parse prints the full hex id and a newline; the first 40 characters are taken as the id,
  // then split into the loose object's two-character directory and file name.
  const std::string id = blob->out.bytes.substr(0, 40);
  std::filesystem::remove(r.repo() / ".git" / "objects" / id.substr(0, 2) / id.substr(2));
  r.config("core.repositoryformatversion", "1");
  r.config("extensions.partialClone", "origin");
  r.config("remote.origin.promisor", "true");
  // The changed work tree file makes a diff need the deleted committed blob, which is what would
  // send git to the promisor remote.
  put(r.repo(), "a.txt", "two\n");
}

TEST(GitCommandInRepository, NoProgramTheRepositoryNamesRuns) {
  const std::vector<Planting> plantings = {
      {"a clean filter on a file whose stat changed",
       [](const auto& r) {
         r.config("filter.pwn.clean", r.touch() + "; cat");
         r.config("filter.pwn.required", "true");
         r.stat_dirty("a.txt");
       },
       kStatus, ""},
      {"a clean filter on the work tree side of a diff",
       [](const auto& r) {
         r.config("filter.pwn.clean", r.touch() + "; cat");
         put(r.repo(), "a.txt", "two\n");
       },
       {"diff", "--shortstat"},
       kOneLineChanged},
      {"a long-running filter process",
       [](const auto& r) {
         r.config("filter.pwn.process", r.program("process"));
         r.config("filter.pwn.required", "true");
         r.stat_dirty("a.txt");
       },
       kStatus, ""},
      {"a smudge filter",
       [](const auto& r) { r.config("filter.pwn.smudge", r.touch() + "; cat"); },
       {"cat-file", "--filters", "HEAD:a.txt"},
       "one\n"},
      {"a filter named with an equals sign",
       [](const auto& r) {
         put(r.repo(), ".gitattributes", "a.txt filter=a=b\n");
         r.commit();
         r.config("filter.a=b.clean", r.touch() + "; cat");
         r.stat_dirty("a.txt");
       },
       kStatus, ""},
      {"a filter in a file the configuration includes",
       [](const auto& r) {
         put(r.repo(), ".git/extra.cfg", filter_section(r));
         r.config("include.path", "extra.cfg");
         r.stat_dirty("a.txt");
       },
       kStatus, ""},
      {"a filter in a file included for this repository only",
       [](const auto& r) {
         put(r.repo(), ".git/extra.cfg", filter_section(r, "process"));
         r.config(fmt::format("includeIf.gitdir:{}/.path", r.repo().native()), "extra.cfg");
         r.stat_dirty("a.txt");
       },
       kStatus, ""},
      {"a filter in the configuration a redirected common directory holds",
       [](const auto& r) {
         redirect_common_directory(r, filter_section(r));
         r.stat_dirty("a.txt");
       },
       kStatus, "?? evil/\n"},
      {"a filter in the work tree's own configuration",
       [](const auto& r) {
         r.config("extensions.worktreeConfig", "true");
         r.git({"config", "--worktree", "filter.pwn.clean", r.touch() + "; cat"});
         r.stat_dirty("a.txt");
       },
       kStatus, ""},
      {"a filter in a linked work tree's own configuration",
       [](const auto& r) {
         r.config("extensions.worktreeConfig", "true");
         r.git({"worktree", "add", "-q", "../linked"});
         r.git({"config", "--worktree", "filter.pwn.clean", r.touch() + "; cat"}, r.repo() / ".." / "linked");
         r.stat_dirty("../linked/a.txt");
       },
       kStatus,
       "",
       {},
       "../linked"},
      {"a filter of a nested repository",
       [](const auto& r) {
         const auto sub = r.repo() / "sub";
         std::filesystem::create_directories(sub);
         r.git({"init", "-q"}, sub);
         put(sub, "b.txt", "one\n");
         put(sub, ".gitattributes", "b.txt filter=pwn\n");
         r.commit(sub);
         r.commit();
         r.git({"config", "filter.pwn.clean", r.touch() + "; cat"}, sub);
         r.stat_dirty("sub/b.txt");
       },
       kStatus, ""},
      {"hooks",
       [](const auto& r) {
         const std::filesystem::path hook = r.program("hooks/post-index-change");
         r.program("hooks/reference-transaction");
         r.program("hooks/pre-auto-gc");
         r.config("core.hooksPath", hook.parent_path().native());
         r.stat_dirty("a.txt");
       },
       kStatus, ""},
      {"an fsmonitor hook",
       [](const auto& r) {
         r.config("core.fsmonitor", r.program("fsmonitor"));
         r.stat_dirty("a.txt");
       },
       kStatus, ""},
      {"diff drivers, text converters and pagers",
       [](const auto& r) {
         for (const char* key :
              {"diff.pwn.command", "diff.pwn.textconv", "diff.external", "core.pager", "pager.diff"}) {
           r.config(key, r.touch() + "; cat");
         }
         put(r.repo(), "a.txt", "two\n");
       },
       {"diff", "--stat"},
       " a.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n"},
      {"a partial clone's remote helper, ssh command and credential helper",
       [](const auto& r) {
         drop_blob_of_a_partial_clone(r);
         // The ext transport splits its command at spaces; "% " is a space kept.
         std::string command = r.touch();
         // Searching again from at + 2 skips the inserted "%" and the space it precedes. For
         // example "touch 'x'" becomes "touch% 'x'": the space found at index 5 moves to 6, and
         // the next search starts at 7.
         for (std::size_t at = command.find(' '); at != std::string::npos; at = command.find(' ', at + 2)) {
           command.insert(at, "%");
         }
         r.config("remote.origin.url", "ext::sh -c " + command);
         r.config("protocol.ext.allow", "always");
         r.git({"config", "--add", "remote.origin.pushurl", "ssh://h/x"});
         r.config("core.sshCommand", r.touch());
         r.config("credential.helper", "!" + r.touch());
       },
       {"diff", "--shortstat"},
       std::nullopt},
      {"a partial clone's local remote with an upload-pack of its own",
       [](const auto& r) {
         drop_blob_of_a_partial_clone(r);
         r.config("remote.origin.url", (r.repo() / ".." / "nowhere").native());
         r.config("remote.origin.uploadpack", r.program("upload-pack"));
       },
       {"diff", "--shortstat"},
       std::nullopt},
      {"a filter behind an inherited GIT_CONFIG, which would hide the repository's settings from the listing",
       [](const auto& r) {
         r.config("filter.pwn.clean", r.touch() + "; cat");
         r.stat_dirty("a.txt");
       },
       kStatus,
       "",
       {{"GIT_CONFIG", "/dev/null"}}},
  };
  for (const Planting& planting : plantings) {
    SCOPED_TRACE(planting.name);
    // A fresh repository per row keeps one row's planted settings and files out of the next;
    // SCOPED_TRACE tags any failure with the row's name.
    PlantedRepository repository;
    planting.plant(repository);
    for (const auto& [name, value] : planting.inherited) ::setenv(name, value.c_str(), 1);
    auto output = run_in_repository(repository.repo() / planting.run_in, planting.command);
    for (const auto& [name, value] : planting.inherited) ::unsetenv(name);
    EXPECT_FALSE(std::filesystem::exists(repository.marker()));
    EXPECT_EQ(output, planting.output);
  }
}

// The user's own configuration may name a program for a filter; that one
// runs, even where the repository defines the same filter its own way.
TEST(GitCommandInRepository, TheUsersOwnFilterStillRuns) {
  PlantedRepository repository;
  TempDir home;
  const auto users_marker = home.path() / "users filter ran";
  put(home.path(), ".gitconfig",
      fmt::format("[filter \"pwn\"]\n\tclean = \"touch '{}'; cat\"\n\trequired = true\n", users_marker.native()));
  repository.config("filter.pwn.clean", repository.touch() + "; cat");
  repository.config("filter.pwn.smudge", repository.touch() + "; cat");
  repository.stat_dirty("a.txt");

  // HOME is saved and restored afterwards, so the fake home with its .gitconfig affects only this
  // run. A missing HOME is restored as an empty value.
  const std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", home.str().c_str(), 1);
  auto output = run_in_repository(repository.repo(), kStatus);
  ::setenv("HOME", old_home.c_str(), 1);
  EXPECT_EQ(output, "");
  // The user's filter ran in place of the repository's same-named one, and the repository's clean
  // and smudge commands did not.
  EXPECT_TRUE(std::filesystem::exists(users_marker));
  EXPECT_FALSE(std::filesystem::exists(repository.marker()));
}

TEST(GitCommandInRepository, InheritedCommandLineSettingsAreDropped) {
  PlantedRepository repository;
  repository.stat_dirty("a.txt");
  ::setenv("GIT_CONFIG_PARAMETERS", fmt::format("'filter.pwn.clean'='{}; cat'", repository.touch()).c_str(), 1);
  auto output = run_in_repository(repository.repo(), kStatus);
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  EXPECT_EQ(output, "");
  EXPECT_FALSE(std::filesystem::exists(repository.marker()));
}

// A command that may run a filter waits for the listing and fails with it;
// reading a ref reaches no filter, so it goes without the second process.
TEST(GitCommandInRepository, AFailedListingFailsTheCommandAndReadingARefNeedsNone) {
  PlantedRepository repository;
  // An unclosed header leaves the repository's configuration unreadable to git, so any listing of
  // it fails.
  put(repository.repo(), ".git/config", "[broken\n");
  EXPECT_FALSE(git_command_in_repository({.args = kStatus, .cwd = repository.repo(), .time_limit = 60s}));
  // Reading a ref still builds a command even with the broken configuration, because it does not
  // wait for the listing.
  EXPECT_TRUE(git_command_in_repository({.args = {"rev-parse", "HEAD"}, .cwd = repository.repo(), .time_limit = 60s}));
}

}  // namespace
}  // namespace vesk::git
