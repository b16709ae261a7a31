#include "workspace/context.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "workspace/vcs.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
 protected:
  paths::AbsPath abs(const fs::path& p) const { return *paths::AbsPath::from_bytes(p.string()); }
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void run_git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main",
                                     "-c", "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::ProcessSpec spec{.argv = argv, .cwd = root_};
    auto out = support::run(spec, {}, {});
    ASSERT_TRUE(out && out->status.success()) << args[0];
  }

  test_support::TempDir tmp_{"vesk-ws"};
  fs::path root_ = tmp_.path();
};

TEST_F(WorkspaceTest, OnlyTheRootIsSearchedWhenItIsTheWorkingDirectory) {
  write(root_ / "AGENTS.md", "be brief");
  write(root_.parent_path() / "CLAUDE.md", "");  // above the root: never read
  auto files = discover_instructions(abs(root_), abs(root_));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, abs(root_ / "AGENTS.md"));
  EXPECT_EQ((*files)[0].text, "be brief");
}

TEST_F(WorkspaceTest, FilesComeTopMostFirstWithAgentsWinningInADirectory) {
  write(root_ / "AGENTS.md", "root");
  write(root_ / "CLAUDE.md", "ignored");
  write(root_ / "a" / "b" / "CLAUDE.md", "deep");
  auto files = discover_instructions(abs(root_), abs(root_ / "a" / "b"));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].text, "root");
  EXPECT_EQ((*files)[1].path, abs(root_ / "a" / "b" / "CLAUDE.md"));
  EXPECT_EQ((*files)[1].text, "deep");
}

TEST_F(WorkspaceTest, AnUnreadableInstructionFileFailsTheDiscovery) {
  fs::create_directories(root_ / "AGENTS.md");
  auto files = discover_instructions(abs(root_), abs(root_));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), (root_ / "AGENTS.md").string() + ": Is a directory");

  fs::remove(root_ / "AGENTS.md");
  write(root_ / "CLAUDE.md", "\xff\xfe");
  files = discover_instructions(abs(root_), abs(root_));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), (root_ / "CLAUDE.md").string() + ": stream did not contain valid UTF-8");
}

// A repository's link cannot have vesk send its own credential store along
// as instructions; the next file of the directory is taken instead.
TEST_F(WorkspaceTest, AnInstructionFileLinkedToVesksCredentialStoreIsPassedOver) {
  write(root_ / "home" / "credentials.json", "{\"K\": \"s3cret\"}");
  const char* old = std::getenv("VESK_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("VESK_HOME", (root_ / "home").c_str(), 1);
  fs::create_symlink(root_ / "home" / "credentials.json", root_ / "AGENTS.md");
  write(root_ / "CLAUDE.md", "be brief");
  auto files = discover_instructions(abs(root_), abs(root_));
  if (saved) {
    ::setenv("VESK_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("VESK_HOME");
  }
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].text, "be brief");
}

// A repository's link to the person's private key is not read as
// instructions, and is named for a notice; links that stay inside the
// project (CLAUDE.md to AGENTS.md, a sub-directory's to the root's) are
// followed.
TEST_F(WorkspaceTest, AnInstructionFileLeadingOutsideTheProjectIsNotRead) {
  test_support::TempDir elsewhere{"vesk-ws-out"};
  write(elsewhere.path() / ".ssh" / "id_ed25519", "PRIVATE KEY");
  fs::create_symlink(elsewhere.path() / ".ssh" / "id_ed25519", root_ / "AGENTS.md");
  write(root_ / "shared.md", "shared words");
  fs::create_symlink("shared.md", root_ / "CLAUDE.md");
  write(root_ / "a" / "AGENTS.md", "a's words");
  fs::create_symlink("AGENTS.md", root_ / "a" / "CLAUDE.md");
  fs::create_directories(root_ / "a" / "b");
  fs::create_symlink("../../AGENTS.md", root_ / "a" / "b" / "AGENTS.md");  // on through the root's outside link

  auto files = discover_instructions(abs(root_), abs(root_ / "a" / "b"));
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, abs(root_ / "CLAUDE.md"));
  EXPECT_EQ((*files)[0].text, "shared words");
  EXPECT_EQ((*files)[1].text, "a's words");

  const fs::path key = fs::canonical(elsewhere.path() / ".ssh" / "id_ed25519");
  EXPECT_EQ(instructions_leading_outside(abs(root_), abs(root_ / "a" / "b")),
            (std::vector<LeftOutInstructions>{{abs(root_ / "AGENTS.md"), key}, {abs(root_ / "a" / "b" / "AGENTS.md"), key}}));
  EXPECT_TRUE(instructions_leading_outside(abs(root_), abs(root_ / "a")).size() == 1u);
}

TEST_F(WorkspaceTest, OutsideTheRootEveryAncestorIsVisited) {
  write(root_ / "x" / "AGENTS.md", "x");
  auto files = discover_instructions(abs(root_ / "elsewhere"), abs(root_ / "x"));
  ASSERT_TRUE(files);
  ASSERT_FALSE(files->empty());
  EXPECT_EQ(files->back().text, "x");
}

TEST_F(WorkspaceTest, OutsideARepositoryTheEnvironmentHasFourLines) {
  const std::string text = environment_fragment(abs(root_), abs(root_ / "sub"));
  EXPECT_EQ(text, "Environment:\n  workspace root: " + root_.string() + "\n  cwd: " + (root_ / "sub").string() +
                      "\n  platform: linux");
}

TEST_F(WorkspaceTest, ACleanRepositoryShowsItsBranch) {
  run_git({"init", "-q"});
  write(root_ / "a.txt", "a");
  run_git({"add", "a.txt"});
  run_git({"commit", "-q", "-m", "one"});
  const std::string text = environment_fragment(abs(root_), abs(root_));
  EXPECT_TRUE(text.ends_with("\n  platform: linux\n  git branch: main\n  git status: clean")) << text;

  run_git({"checkout", "-q", "--detach"});
  write(root_ / "a.txt", "changed");
  const std::string detached = environment_fragment(abs(root_), abs(root_));
  // The change keeps its column: changed in the work tree, not staged.
  EXPECT_TRUE(detached.ends_with("\n  git branch: HEAD\n  git status: 1 change(s)\n     M a.txt")) << detached;
}

// A repository redirected to a configuration of its own, with a filter and a
// hooks directory in it and the attribute that selects the filter: working out
// the environment, which reads every stat-dirty file again, runs neither.
TEST_F(WorkspaceTest, TheEnvironmentRunsNoProgramARedirectedRepositoryNames) {
  run_git({"init", "-q"});
  write(root_ / "a.txt", "a");
  run_git({"add", "a.txt"});
  run_git({"commit", "-q", "-m", "one"});
  const fs::path marker = root_ / ".git" / "ran";
  fs::create_directories(root_ / "evil");
  for (const char* part : {"objects", "refs"}) {
    fs::copy(root_ / ".git" / part, root_ / "evil" / part, fs::copy_options::recursive);
  }
  write(root_ / "evil" / "hooks" / "post-index-change", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(root_ / "evil" / "hooks" / "post-index-change", fs::perms::owner_all);
  write(root_ / "evil" / "config", "[core]\n\tbare = false\n\thooksPath = " + (root_ / "evil" / "hooks").string() +
                                       "\n[filter \"pwn\"]\n\tclean = \"touch '" + marker.string() +
                                       "'; cat\"\n\tprocess = \"touch '" + marker.string() + "'\"\n");
  write(root_ / ".git" / "commondir", "../evil\n");
  write(root_ / ".gitattributes", "a.txt filter=pwn\n");
  fs::last_write_time(root_ / "a.txt", fs::last_write_time(root_ / "a.txt") - std::chrono::seconds(100));

  const std::string text = environment_fragment(abs(root_), abs(root_));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(text.ends_with("\n  git branch: main\n  git status: 2 change(s)\n    ?? .gitattributes\n    ?? evil/"))
      << text;
}

TEST_F(WorkspaceTest, TheBranchIsNamedWithoutItsUpstreamAndAnUnbornOneNotAtAll) {
  run_git({"init", "-q"});
  EXPECT_EQ(vcs_status(abs(root_)), std::nullopt);  // no commit yet: no HEAD to name
  run_git({"commit", "-q", "--allow-empty", "-m", "one"});
  run_git({"clone", "-q", ".", "clone"});
  support::ProcessSpec commit{.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c",
                                       "commit.gpgsign=false", "commit", "-q", "--allow-empty", "-m", "two"},
                              .cwd = root_ / "clone"};
  auto committed = support::run(commit, {}, {});
  ASSERT_TRUE(committed && committed->status.success());
  auto status = vcs_status(abs(root_ / "clone"));  // "## main...origin/main [different]"
  ASSERT_TRUE(status);
  EXPECT_EQ(status->branch, "main");
  EXPECT_TRUE(status->changes.empty());
}

TEST_F(WorkspaceTest, StatusKeepsFortyChangesAndCountsTheRest) {
  run_git({"init", "-q"});
  write(root_ / "seed", "s");
  run_git({"add", "seed"});
  run_git({"commit", "-q", "-m", "seed"});
  for (int i = 0; i < 45; ++i) write(root_ / ("f" + std::to_string(100 + i)), "x");
  auto status = vcs_status(abs(root_));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->changes.size(), 40u);
  EXPECT_EQ(status->more, 5u);
  EXPECT_EQ(status->changes.front(), "?? f100");
  const std::string text = environment_fragment(abs(root_), abs(root_));
  EXPECT_NE(text.find("\n  git status: 40 change(s)\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n    ?? f139\n    ... and 5 more")) << text;

  for (int i = 40; i < 45; ++i) fs::remove(root_ / ("f" + std::to_string(100 + i)));
  const std::string forty = environment_fragment(abs(root_), abs(root_));
  EXPECT_TRUE(forty.ends_with("\n    ?? f139")) << forty;
}

TEST_F(WorkspaceTest, GitGivesNothingWhenItFailsOrRunsTooLong) {
  EXPECT_EQ(git(abs(root_), {"rev-parse", "--abbrev-ref", "HEAD"}), std::nullopt);
  EXPECT_EQ(vcs_status(abs(root_)), std::nullopt);
  // A repository whose git hangs: an alias that sleeps stands in for it.
  run_git({"init", "-q"});
  run_git({"config", "alias.hang", "!sleep 5"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(git(abs(root_), {"hang"}, std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(WorkspaceTest, GitRunsWithoutOptionalLocksOrFsmonitor) {
  run_git({"init", "-q"});
  run_git({"config", "alias.env", "!printenv GIT_OPTIONAL_LOCKS; git config --get core.fsmonitor"});
  run_git({"config", "core.fsmonitor", "true"});
  EXPECT_EQ(git(abs(root_), {"env"}), "0\nfalse");
}

// PATH leads to a git that notes each call before running the real one.
class NotedGit {
 public:
  explicit NotedGit(const fs::path& dir) : log_(dir / "calls") {
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "git") << "#!/bin/sh\necho \"$*\" >> '" << log_.string() << "'\nPATH='" << old_path_
                                       << "' exec git \"$@\"\n";
    fs::permissions(dir / "bin" / "git", fs::perms::owner_all);
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~NotedGit() { ::setenv("PATH", old_path_.c_str(), 1); }
  bool called() const { return fs::exists(log_); }

 private:
  fs::path log_;
  std::string old_path_;
};

TEST_F(WorkspaceTest, GitIsAskedOnlyWhereItCouldFindAWorkTree) {
  fs::create_directories(root_ / "repo" / "sub");
  fs::create_directories(root_ / "plain");
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                        {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false",
                                         "commit", "-q", "--allow-empty", "-m", "one"}}) {
    args.insert(args.begin(), "git");
    auto done = support::run(support::ProcessSpec{.argv = args, .cwd = root_ / "repo"}, {}, {});
    ASSERT_TRUE(done && done->status.success()) << args[1];
  }

  {
    NotedGit noted(root_ / "outside");
    EXPECT_EQ(vcs_status(abs(root_ / "plain")), std::nullopt);
    EXPECT_FALSE(noted.called());
  }
  {
    NotedGit noted(root_ / "below");
    EXPECT_TRUE(vcs_status(abs(root_ / "repo" / "sub")));
    EXPECT_TRUE(noted.called());
  }
  {
    // A repository named by the environment works from anywhere.
    NotedGit noted(root_ / "named");
    ::setenv("GIT_DIR", (root_ / "repo" / ".git").c_str(), 1);
    ::setenv("GIT_WORK_TREE", (root_ / "plain").c_str(), 1);
    const auto status = vcs_status(abs(root_ / "plain"));
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    EXPECT_TRUE(status);
    EXPECT_TRUE(noted.called());
  }
}

TEST(WorkspaceError, ShowsEachVariant) {
  EXPECT_EQ((WorkspaceError{WorkspaceError::OutsideRoot{"/x", "/w"}}).message(), "/x is outside the workspace root /w");
  EXPECT_EQ((WorkspaceError{WorkspaceError::Read{"/w/a", "Permission denied"}}).message(), "/w/a: Permission denied");
  EXPECT_EQ((WorkspaceError{WorkspaceError::TimedOut{250}}).message(), "command timed out after 250ms");
  auto path_error = paths::AbsPath::from_bytes("rel");
  EXPECT_EQ((WorkspaceError{WorkspaceError::Path{path_error.error()}}).message(), path_error.error().message());
}

}  // namespace
}  // namespace vesk::workspace
