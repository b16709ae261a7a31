#include "sandbox/writable_roots.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::policy_of;
using testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

void make_git_dir(const fs::path& g) {
  fs::create_directories(g / "objects");
  write(g / "HEAD", "ref: refs/heads/main\n");
  write(g / "config", "");
}

std::vector<fs::path> git_subpaths(const fs::path& g) {
  return {g / "hooks", g / "config", g / "config.worktree", g / "info", g / "modules"};
}

TEST(WritableRoots, OnlyWorkspaceWriteHasRoots) {
  TempDir dir;
  EXPECT_TRUE(writable_roots(policy_of(SandboxMode::read_only), dir.path(), "/tmp").empty());
  EXPECT_TRUE(writable_roots(policy_of(SandboxMode::danger_full_access), dir.path(), "/tmp").empty());
}

TEST(WritableRoots, PlainRepositoryKeepsGitWritableButItsHooksAndConfigReadOnly) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  make_git_dir(ws / ".git");
  fs::create_directories(ws / ".agents");
  fs::create_directories(dir.path() / "extra");
  SandboxPolicy policy = policy_of(SandboxMode::workspace_write);
  policy.writable_roots.push_back(*paths::AbsPath::try_from((dir.path() / "extra").string()));
  policy.writable_roots.push_back(*paths::AbsPath::try_from((dir.path() / "missing").string()));
  policy.writable_roots.push_back(*paths::AbsPath::try_from(ws.string()));  // a repeat of cwd

  auto roots = writable_roots(policy, ws, dir.path());
  ASSERT_EQ(roots.size(), 5u);
  EXPECT_EQ(roots[0].root, ws);
  std::vector<fs::path> ws_ro{ws / ".agents", ws / ".vesk"};
  for (auto& p : git_subpaths(ws / ".git")) ws_ro.push_back(p);
  EXPECT_EQ(roots[0].read_only_paths, ws_ro);
  EXPECT_EQ(roots[1].root, dir.path());
  EXPECT_EQ(roots[2].root, fs::canonical("/tmp"));
  EXPECT_EQ(roots[3].root, dir.path() / "extra");
  EXPECT_TRUE(roots[3].read_only_paths.empty());
  EXPECT_EQ(roots[4].root, ws / ".git");
  EXPECT_EQ(roots[4].read_only_paths, git_subpaths(ws / ".git"));

  // Each protected path once, in first-seen order.
  auto all = seatbelt::protected_paths(roots);
  EXPECT_EQ(all, ws_ro);
}

TEST(WritableRoots, LinkedWorktreeMakesBothGitDirectoriesRoots) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const fs::path common = repo / ".git";
  const fs::path wtgit = common / "worktrees" / "wt";
  const fs::path wt = dir.path() / "wt";
  make_git_dir(common);
  make_git_dir(wtgit);
  write(wtgit / "commondir", "../..\n");
  write(wt / ".git", "gitdir: " + wtgit.string() + "\n");
  write(wtgit / "gitdir", (wt / ".git").string() + "\n");

  EXPECT_EQ(workspace_git_dirs(wt), (std::vector<fs::path>{wtgit, common}));
  auto roots = writable_roots(policy_of(SandboxMode::workspace_write), wt, dir.path());
  ASSERT_EQ(roots.size(), 5u);
  EXPECT_EQ(roots[0].read_only_paths, (std::vector<fs::path>{wt / ".git", wt / ".vesk"}));
  EXPECT_EQ(roots[3].root, wtgit);
  EXPECT_EQ(roots[3].read_only_paths, git_subpaths(wtgit));
  EXPECT_EQ(roots[4].root, common);
  auto both = git_subpaths(wtgit);
  for (auto& p : git_subpaths(common)) both.push_back(p);
  EXPECT_EQ(roots[4].read_only_paths, both);
}

TEST(WritableRoots, ForeignGitFileAndSymlinkedGitStayReadOnlyWhole) {
  TempDir dir;
  const fs::path ws = dir.path() / "sub";
  const fs::path modules = dir.path() / "super" / ".git" / "modules" / "sub";
  make_git_dir(modules);
  write(ws / ".git", "gitdir: ../super/.git/modules/sub\n");
  EXPECT_TRUE(workspace_git_dirs(ws).empty());
  auto roots = writable_roots(policy_of(SandboxMode::workspace_write), ws, dir.path());
  EXPECT_EQ(roots[0].read_only_paths, (std::vector<fs::path>{ws / ".git", modules, ws / ".vesk"}));

  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(dir.path() / "super" / ".git", linked / ".git");
  EXPECT_TRUE(workspace_git_dirs(linked).empty());
  auto linked_roots = writable_roots(policy_of(SandboxMode::workspace_write), linked, dir.path());
  EXPECT_EQ(linked_roots[0].read_only_paths[0], dir.path() / "super" / ".git");
}

TEST(PointedGitdir, ReadsTheFirstGitdirLineOnly) {
  TempDir dir;
  fs::create_directories(dir.path() / "target");
  fs::create_directories(dir.path() / "other");
  write(dir.path() / "a", "gitdir:   target  \n");
  write(dir.path() / "b", "# gitdir: other\ngitdir: target\ngitdir: other\n");
  write(dir.path() / "c", "# gitdir: other\r\n");
  EXPECT_EQ(pointed_gitdir(dir.path(), dir.path() / "a"), dir.path() / "target");
  EXPECT_EQ(pointed_gitdir(dir.path(), dir.path() / "b"), dir.path() / "target");
  EXPECT_EQ(pointed_gitdir(dir.path(), dir.path() / "c"), std::nullopt);
  EXPECT_EQ(pointed_gitdir(dir.path(), dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vesk::sandbox
