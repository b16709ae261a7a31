/*
 * Builds real directory trees in temporary directories and checks what writable_roots,
 * workspace_git_dirs, pointed_gitdir, nested_repositories and seatbelt::protected_paths make of
 * them. Small helpers make bare git directories and flatten root lists, and the tests compare
 * whole vectors, so the order in which roots, read-only paths, protected links and nested
 * repositories come back is checked as well as their contents. Some tests touch process-wide
 * state: one sets HOME and restores it around a single call, and one sleeps so that the
 * directories it walks are old enough to be remembered between walks.
 */
#include "sandbox/writable_roots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "sandbox/nested_repositories.hpp"
#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::policy_of;
using testing::TempDir;

// Parent directories are made first so a file can be named deep in a tree that does not exist yet;
// an existing file is truncated, and the temporary stream is flushed and closed when the statement
// ends.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Gives a directory the objects, HEAD and config entries of a git directory; the config is empty,
// so it includes nothing.
void make_git_dir(const fs::path& g) {
  fs::create_directories(g / "objects");
  write(g / "HEAD", "ref: refs/heads/main\n");
  write(g / "config", "");
}

// The eight entries below a git directory that the tests expect read-only, in the order
// writable_roots lists them; the vector comparisons depend on this order.
std::vector<fs::path> git_subpaths(const fs::path& g) {
  return {g / "hooks",   g / "config",    g / "config.worktree", g / "info",
          g / "modules", g / "commondir", g / "gitdir",          g / "worktrees"};
}

// Matches paths exactly, with no normalisation, so a path must be spelled as the library returns
// it.
bool holds(const std::vector<fs::path>& list, const fs::path& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// Drops the read-only lists so that only the roots and their order are compared.
std::vector<fs::path> roots_of(const std::vector<WritableRoot>& roots) {
  std::vector<fs::path> out;
  for (const auto& r : roots) out.push_back(r.root);
  return out;
}

TEST(WritableRoots, OnlyWorkspaceWriteHasRoots) {
  TempDir dir;
  // Both non-writing modes give no roots, whatever the temporary directory and with no home given.
  EXPECT_TRUE(writable_roots(policy_of(SandboxMode::read_only), dir.path(), "/tmp", std::nullopt).empty());
  EXPECT_TRUE(writable_roots(policy_of(SandboxMode::danger_full_access), dir.path(), "/tmp", std::nullopt).empty());
}

TEST(WritableRoots, PlainRepositoryKeepsGitWritableButItsHooksAndConfigReadOnly) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  make_git_dir(ws / ".git");
  fs::create_directories(ws / ".agents");
  fs::create_directories(dir.path() / "extra");
  SandboxPolicy policy = policy_of(SandboxMode::workspace_write);
  policy.writable_roots.push_back(*paths::AbsPath::try_from((dir.path() / "extra").string()));
  // A root that does not exist and a repeat of the working directory are both left out, which is
  // why five roots come back: cwd, the given temp_dir, /tmp, extra and ws/.git.
  policy.writable_roots.push_back(*paths::AbsPath::try_from((dir.path() / "missing").string()));
  policy.writable_roots.push_back(*paths::AbsPath::try_from(ws.string()));  // a repeat of cwd

  auto roots = writable_roots(policy, ws, dir.path(), std::nullopt);
  ASSERT_EQ(roots.size(), 5u);
  EXPECT_EQ(roots[0].root, ws);
  std::vector<fs::path> ws_ro{ws / ".agents", ws / ".vesk"};
  for (auto& p : git_subpaths(ws / ".git")) ws_ro.push_back(p);
  // .vesk is listed although it was never made, and the workspace's git subpaths follow the two
  // dot directories.
  EXPECT_EQ(roots[0].read_only_paths, ws_ro);
  EXPECT_EQ(roots[1].root, dir.path());
  // /tmp is a root even when another temporary directory is given, and it is compared in canonical
  // form.
  EXPECT_EQ(roots[2].root, fs::canonical("/tmp"));
  EXPECT_EQ(roots[3].root, dir.path() / "extra");
  EXPECT_TRUE(roots[3].read_only_paths.empty());
  EXPECT_EQ(roots[4].root, ws / ".git");
  EXPECT_EQ(roots[4].read_only_paths, git_subpaths(ws / ".git"));

  // Each protected path once, in first-seen order.
  auto all = seatbelt::protected_paths(roots);
  // The later roots add only paths already seen (ws/.git's entries repeat the workspace's), so the
  // de-duplicated list equals the workspace root's own.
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
  // "../.." from worktrees/wt leads back to the common directory, the layout git makes for a
  // linked worktree.
  write(wtgit / "commondir", "../..\n");
  write(wt / ".git", "gitdir: " + wtgit.string() + "\n");
  // The back-pointer from the worktree's git directory to its `.git` file.
  write(wtgit / "gitdir", (wt / ".git").string() + "\n");

  // The worktree's own git directory comes first, then the common one.
  EXPECT_EQ(workspace_git_dirs(wt), (std::vector<fs::path>{wtgit, common}));
  auto roots = writable_roots(policy_of(SandboxMode::workspace_write), wt, dir.path(), std::nullopt);
  ASSERT_EQ(roots.size(), 5u);
  // The worktree's `.git` is a file, so it is read-only whole rather than through subpaths; no
  // .agents directory exists here and none is listed.
  EXPECT_EQ(roots[0].read_only_paths, (std::vector<fs::path>{wt / ".git", wt / ".vesk"}));
  EXPECT_EQ(roots[3].root, wtgit);
  EXPECT_EQ(roots[3].read_only_paths, git_subpaths(wtgit));
  EXPECT_EQ(roots[4].root, common);
  auto both = git_subpaths(wtgit);
  for (auto& p : git_subpaths(common)) both.push_back(p);
  // The worktree's git directory lies inside the common one, so the common root also protects the
  // worktree's subpaths, listed first.
  EXPECT_EQ(roots[4].read_only_paths, both);
}

TEST(WritableRoots, ForeignGitFileAndSymlinkedGitStayReadOnlyWhole) {
  TempDir dir;
  const fs::path ws = dir.path() / "sub";
  const fs::path modules = dir.path() / "super" / ".git" / "modules" / "sub";
  make_git_dir(modules);
  write(ws / ".git", "gitdir: ../super/.git/modules/sub\n");
  // A `.git` file naming a submodule's directory under another repository's modules gives no git
  // directories of the workspace's own.
  EXPECT_TRUE(workspace_git_dirs(ws).empty());
  auto roots = writable_roots(policy_of(SandboxMode::workspace_write), ws, dir.path(), std::nullopt);
  // Both the `.git` file and the directory it names stay read-only whole.
  EXPECT_EQ(roots[0].read_only_paths, (std::vector<fs::path>{ws / ".git", modules, ws / ".vesk"}));

  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(dir.path() / "super" / ".git", linked / ".git");
  EXPECT_TRUE(workspace_git_dirs(linked).empty());
  auto linked_roots = writable_roots(policy_of(SandboxMode::workspace_write), linked, dir.path(), std::nullopt);
  // When `.git` is a directory link, the first read-only path is the directory it leads to, not
  // the link.
  EXPECT_EQ(linked_roots[0].read_only_paths[0], dir.path() / "super" / ".git");
}

// A common directory is taken as a root only from the layout git makes for a
// linked worktree; whatever else a `commondir` names stays out, and nothing
// inside vesk's home becomes a root however it is reached.
TEST(WritableRoots, CommondirNamesARootOnlyForAGenuineLinkedWorktree) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path store = home / "sessions" / "p" / "checkpoints.git";
  const fs::path other = dir.path() / "other" / ".git";
  make_git_dir(store);
  make_git_dir(other);
  const fs::path tmp = dir.path() / "tmp";
  // A temporary directory outside the home, so that only the case layouts decide which roots fall
  // inside it.
  fs::create_directories(tmp);

  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> layout;  // makes a workspace under the given directory
    std::vector<fs::path> expected_git_dirs;           // relative to that directory, or absolute
  };
  // Builds a worktree at base/wt whose git directory is common/worktrees/wt, with a back-pointer,
  // and writes `commondir` as given, so a case can make a genuine or a forged layout.
  auto linked = [&](const fs::path& base, const fs::path& common, const std::string& commondir) {
    const fs::path g = common / "worktrees" / "wt";
    make_git_dir(common);
    make_git_dir(g);
    write(g / "commondir", commondir + "\n");
    write(base / "wt" / ".git", "gitdir: " + g.string() + "\n");
    write(g / "gitdir", (base / "wt" / ".git").string() + "\n");
    return base / "wt";
  };
  // Only the two genuine linked worktrees yield a common directory; in every other case the
  // `commondir` is ignored and only the workspace's own git directory is returned.
  const std::vector<Case> cases = {
      {"a main repository's commondir naming another repository",
       [&](const fs::path& b) {
         make_git_dir(b / "ws" / ".git");
         write(b / "ws" / ".git" / "commondir", other.string() + "\n");
         return b / "ws";
       },
       {"ws/.git"}},
      {"a main repository's commondir naming vesk's checkpoint store",
       [&](const fs::path& b) {
         make_git_dir(b / "ws" / ".git");
         write(b / "ws" / ".git" / "commondir", store.string() + "\n");
         return b / "ws";
       },
       {"ws/.git"}},
      {"a linked worktree's commondir naming another repository",
       [&](const fs::path& b) { return linked(b, b / "repo" / ".git", other.string()); },
       {"repo/.git/worktrees/wt"}},
      {"a linked worktree's commondir naming vesk's checkpoint store",
       [&](const fs::path& b) { return linked(b, b / "repo" / ".git", store.string()); },
       {"repo/.git/worktrees/wt"}},
      {"a git directory outside any worktrees directory",
       [&](const fs::path& b) {
         const fs::path g = b / "loose";
         make_git_dir(g);
         write(g / "commondir", other.string() + "\n");
         write(b / "ws" / ".git", "gitdir: " + g.string() + "\n");
         write(g / "gitdir", (b / "ws" / ".git").string() + "\n");
         return b / "ws";
       },
       {"loose"}},
      {"a genuine linked worktree", [&](const fs::path& b) { return linked(b, b / "repo" / ".git", "../.."); },
       {"repo/.git/worktrees/wt", "repo/.git"}},
      {"a genuine linked worktree of the checkpoint store",
       [&](const fs::path&) { return linked(home, store, "../.."); },
       {store / "worktrees" / "wt", store}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh base per case keeps one layout's files out of the next.
    const fs::path base = dir.path() / fmt::format("case{}", n++);
    const fs::path ws = c.layout(base);
    std::vector<fs::path> expected;
    // Relative expectations are resolved against this case's base; absolute ones are kept as they
    // are.
    for (const auto& g : c.expected_git_dirs) expected.push_back(g.is_absolute() ? g : base / g);
    EXPECT_EQ(workspace_git_dirs(ws), expected) << c.name;

    // Even the genuine worktree of the checkpoint store, whose git directories workspace_git_dirs
    // does return, must yield no root under the home.
    auto roots = roots_of(writable_roots(policy_of(SandboxMode::workspace_write), ws, tmp, home));
    EXPECT_FALSE(holds(roots, other)) << c.name;
    // A prefix check on strings also catches a root that is the home itself.
    for (const auto& r : roots) EXPECT_FALSE(r.string().starts_with(home.string())) << c.name << ": " << r;
  }
}

TEST(WritableRoots, NoRootLiesInVeskHome) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path store = home / "sessions" / "p" / "checkpoints.git";
  make_git_dir(store);
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  SandboxPolicy policy = policy_of(SandboxMode::workspace_write);
  for (const fs::path& p : {home, store, home / "sessions"}) {
    policy.writable_roots.push_back(*paths::AbsPath::try_from(p.string()));
  }
  // The home reached through a link is the same home.
  fs::create_directory_symlink(home, dir.path() / "home-link");
  // The same sessions directory named again, this time through the link.
  policy.writable_roots.push_back(*paths::AbsPath::try_from((dir.path() / "home-link" / "sessions").string()));

  // Here the temporary directory and the home are both given through the link: the home resolves
  // to the same directory, so the temporary directory and all four policy roots are dropped,
  // leaving only ws and /tmp.
  EXPECT_EQ(roots_of(writable_roots(policy, ws, dir.path() / "home-link", dir.path() / "home-link")),
            (std::vector<fs::path>{ws, fs::canonical("/tmp")}));
  // A workspace inside the home is no root either.
  EXPECT_EQ(roots_of(writable_roots(policy_of(SandboxMode::workspace_write), store, "/tmp", home)),
            (std::vector<fs::path>{fs::canonical("/tmp")}));
}

// Every repository inside the workspace, however deep and whether or not
// its directory is ignored, is protected as the workspace's own; a `.git`
// file's git directory is read-only whole. Links are not followed and
// `.git` directories are not entered.
TEST(WritableRoots, NestedRepositoriesAreProtectedAsTheWorkspaceIs) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  make_git_dir(ws / ".git");
  // vendor/ is ignored by git, yet the repository deep inside it must still be found.
  write(ws / ".gitignore", "vendor/\n");
  make_git_dir(ws / "sub" / ".git");
  make_git_dir(ws / "vendor" / "a" / "b" / "c" / "deep" / ".git");
  // A repository inside ws/.git is not reported, because `.git` directories are not entered.
  make_git_dir(ws / ".git" / "modules" / "m");
  // A `.git` file inside another `.git` directory is not taken as a repository.
  write(ws / "sub" / ".git" / "modules" / "x" / ".git", "gitdir: ../../..\n");  // inside a .git: not a repository
  const fs::path elsewhere = dir.path() / "elsewhere";
  make_git_dir(elsewhere / "repo" / ".git");
  // A link to a directory holding a repository; the walk does not follow it.
  fs::create_directory_symlink(elsewhere, ws / "linked-dir");
  make_git_dir(ws / ".git" / "modules" / "checkout");
  // A checkout whose `.git` is a file naming a git directory inside the workspace's own.
  write(ws / "checkout" / ".git", "gitdir: ../.git/modules/checkout\n");

  // Results come back sorted by path: checkout before sub before vendor.
  EXPECT_EQ(nested_repositories(ws), (std::vector<NestedRepository>{
                                         {ws / "checkout" / ".git", NestedRepository::Form::file},
                                         {ws / "sub" / ".git", NestedRepository::Form::directory},
                                         {ws / "vendor/a/b/c/deep/.git", NestedRepository::Form::directory},
                                     }));

  auto roots = writable_roots(policy_of(SandboxMode::workspace_write), ws, "/tmp", std::nullopt);
  const auto& ro = roots[0].read_only_paths;
  for (const fs::path& g : {ws / "sub" / ".git", ws / "vendor/a/b/c/deep/.git"}) {
    for (const auto& p : git_subpaths(g)) EXPECT_TRUE(holds(ro, p)) << p;
    // A nested `.git` directory is protected through its subpaths, not whole.
    EXPECT_FALSE(holds(ro, g)) << "its objects and refs stay writable: " << g;
  }
  EXPECT_TRUE(holds(ro, ws / "checkout" / ".git"));
  // For a `.git` file, both the file and the git directory it names are read-only whole.
  EXPECT_TRUE(holds(ro, ws / ".git" / "modules" / "checkout"));
  EXPECT_FALSE(holds(ro, elsewhere / "repo" / ".git" / "hooks"));
  EXPECT_TRUE(roots[0].protected_links.empty());

  // Every directory from the workspace down to a nested repository is a
  // root of its own (a mount point, which cannot be moved aside), none
  // inside a read-only path.
  const auto all = roots_of(roots);
  // Each directory on the way down to a nested repository is pinned, and so is the nested `.git`
  // directory; for the checkout only the directory is pinned, because its `.git` is a file.
  for (const char* pinned : {"sub", "sub/.git", "vendor", "vendor/a", "vendor/a/b/c/deep", "vendor/a/b/c/deep/.git",
                             "checkout"}) {
    EXPECT_TRUE(holds(all, ws / pinned)) << pinned;
  }
  EXPECT_FALSE(holds(all, ws / "checkout" / ".git"));
  // The trailing "/" still allows ws/.git itself as a root while ruling out everything below it.
  for (const auto& r : all) EXPECT_FALSE(r.string().starts_with((ws / ".git").string() + "/")) << r;
}

// A protected path that is a symbolic link is named as it stands: a mount
// keeps only what it leads to read-only, and the link itself can be replaced.
TEST(WritableRoots, ProtectedPathsThatAreLinksAreNamed) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  fs::create_directories(target / "hooks");
  write(target / "config", "");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> layout;
    std::vector<std::string> links;  // relative to the workspace
  };
  // Each case makes exactly one protected path a link and expects only that path reported, a
  // dangling link included.
  const std::vector<Case> cases = {
      {"none", [](const fs::path&) {}, {}},
      {".vesk", [&](const fs::path& ws) { fs::create_directory_symlink(target, ws / ".vesk"); }, {".vesk"}},
      {".vesk dangling",
       [&](const fs::path& ws) { fs::create_directory_symlink(dir.path() / "nowhere", ws / ".vesk"); },
       {".vesk"}},
      {".agents", [&](const fs::path& ws) { fs::create_directory_symlink(target, ws / ".agents"); }, {".agents"}},
      {".git/hooks",
       [&](const fs::path& ws) {
         fs::remove_all(ws / ".git" / "hooks");
         fs::create_directory_symlink(target / "hooks", ws / ".git" / "hooks");
       },
       {".git/hooks"}},
      {".git/config",
       [&](const fs::path& ws) {
         fs::remove(ws / ".git" / "config");
         fs::create_symlink(target / "config", ws / ".git" / "config");
       },
       {".git/config"}},
      {"nested .git/config",
       [&](const fs::path& ws) {
         make_git_dir(ws / "sub" / ".git");
         fs::remove(ws / "sub" / ".git" / "config");
         fs::create_symlink(target / "config", ws / "sub" / ".git" / "config");
       },
       {"sub/.git/config"}},
      {"nested .git", [&](const fs::path& ws) { fs::create_directory_symlink(target, ws / "sub" / ".git"); },
       {"sub/.git"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path ws = dir.path() / fmt::format("ws{}", n++);
    // Every workspace starts with a git directory with hooks, and a sub directory that the nested
    // cases use.
    make_git_dir(ws / ".git");
    fs::create_directories(ws / ".git" / "hooks");
    fs::create_directories(ws / "sub");
    c.layout(ws);
    std::vector<fs::path> expected;
    for (const auto& l : c.links) expected.push_back(ws / l);
    auto roots = writable_roots(policy_of(SandboxMode::workspace_write), ws, "/tmp", std::nullopt);
    EXPECT_EQ(roots[0].protected_links, expected) << c.name;
  }

  // The workspace's `.git` itself a link.
  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  make_git_dir(dir.path() / "real" / ".git");
  fs::create_directory_symlink(dir.path() / "real" / ".git", linked / ".git");
  auto roots = writable_roots(policy_of(SandboxMode::workspace_write), linked, "/tmp", std::nullopt);
  // A workspace whose own `.git` is a link reports that link, as it stands, among its protected
  // links.
  EXPECT_EQ(roots[0].protected_links, (std::vector<fs::path>{linked / ".git"}));
}

// A tree too large to be listed by one thread alone gives the same answer.
TEST(WritableRoots, NestedRepositoriesInALargeTreeAreAllFound) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  std::vector<NestedRepository> expected;
  for (int a = 0; a < 24; ++a) {
    for (int b = 0; b < 24; ++b) {
      const fs::path leaf = ws / fmt::format("a{:02}", a) / fmt::format("b{:02}", b);
      fs::create_directories(leaf);
      // Of the 576 leaves, those numbered 0, 97, 194, 291, 388 and 485 get a repository: six in
      // all, for example 97 = 4 × 24 + 1, which is a04/b01.
      if ((a * 24 + b) % 97 == 0) {
        fs::create_directories(leaf / ".git");
        // Pushed in loop order, which with zero-padded names matches the sorted order the walk
        // returns.
        expected.push_back({leaf / ".git", NestedRepository::Form::directory});
      }
    }
  }
  EXPECT_EQ(nested_repositories(ws), expected);
}

// What stands where a pointer file is looked for may be anything a command
// put there: a fifo must not stop the launch, a huge file is not read whole.
TEST(WritableRoots, APointerFileThatIsNoSmallFileStopsNothing) {
  TempDir dir;
  fs::create_directories(dir.path() / "target");
  const fs::path fifo_ws = dir.path() / "fifo";
  fs::create_directories(fifo_ws);
  // A fifo, with owner read and write, stands where a `.git` file would be.
  ASSERT_EQ(::mkfifo((fifo_ws / ".git").c_str(), 0600), 0);
  EXPECT_TRUE(workspace_git_dirs(fifo_ws).empty());
  auto roots = writable_roots(policy_of(SandboxMode::workspace_write), fifo_ws, "/tmp", std::nullopt);
  ASSERT_FALSE(roots.empty());
  // The launch goes on with the workspace as its first root.
  EXPECT_EQ(roots[0].root, fifo_ws);

  const fs::path huge = dir.path() / "huge";
  fs::create_directories(huge);
  // The first line names an existing directory, but it is followed by 1 << 20 (1,048,576)
  // newlines, and the pointer is not followed.
  write(huge / ".git", "gitdir: ../target" + std::string(1 << 20, '\n'));
  EXPECT_EQ(pointed_gitdir(huge), std::nullopt);
}

// A walk lists again only what changed since the last: a repository made,
// removed or moved in a directory it remembers is seen at once.
TEST(WritableRoots, RememberedListingsFollowEveryChange) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) fs::create_directories(ws / fmt::format("a{}/b{}/c", a, b));
  }
  fs::create_directories(ws / "a0/b0/c/.git");
  fs::create_directories(ws / "a1/b1/moved/.git");
  using Form = NestedRepository::Form;
  const NestedRepository first{ws / "a0/b0/c/.git", Form::directory};
  // A directory changed just now may change again within one tick of the
  // file system's clock, keeping its times: it is not remembered.
  ASSERT_EQ(nested_repositories(ws).size(), 2u);
  fs::create_directories(ws / "a0/b1/c/.git");
  // A repository made just after a walk is seen by the very next one.
  ASSERT_EQ(nested_repositories(ws).size(), 3u);
  fs::remove_all(ws / "a0/b1/c/.git");
  // Waiting more than a second lets the directories age past the clock tick, so this walk's
  // listings can be remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(nested_repositories(ws),
            (std::vector<NestedRepository>{first, {ws / "a1/b1/moved/.git", Form::directory}}));
  // A repeat walk over remembered listings still agrees.
  ASSERT_EQ(nested_repositories(ws).size(), 2u);

  fs::create_directories(ws / "a3/b3/c/.git");
  write(ws / "a2/b2/c/.git", "gitdir: elsewhere\n");
  // A repository moved to another branch of the tree must vanish from its old place and appear in
  // the new one.
  fs::rename(ws / "a1/b1/moved", ws / "a2/b1/moved");
  // A new `.git` directory, a new `.git` file and a moved repository are all seen, in path order.
  EXPECT_EQ(nested_repositories(ws), (std::vector<NestedRepository>{first,
                                                                    {ws / "a2/b1/moved/.git", Form::directory},
                                                                    {ws / "a2/b2/c/.git", Form::file},
                                                                    {ws / "a3/b3/c/.git", Form::directory}}));
  fs::remove_all(ws / "a0/b0/c/.git");
  fs::remove(ws / "a2/b2/c/.git");
  // A `.git` file replaced by a directory link is reported as a link.
  fs::create_directory_symlink(dir.path(), ws / "a2/b2/c/.git");
  EXPECT_EQ(nested_repositories(ws), (std::vector<NestedRepository>{{ws / "a2/b1/moved/.git", Form::directory},
                                                                    {ws / "a2/b2/c/.git", Form::link},
                                                                    {ws / "a3/b3/c/.git", Form::directory}}));
}

// A file that a protected git configuration includes (include.path or
// includeIf.*.path, whatever the condition, and what that file includes in
// turn) is read by git as that configuration is: where a command could
// write it, it is protected, and held as a file while it does not exist.
// Paths go from the including file's directory, "~/" from HOME.
TEST(WritableRoots, FilesAGitConfigurationIncludesAreProtectedWhereACommandCouldWriteThem) {
  TempDir dir;
  // Canonical, so the expected paths are spelled as the library returns them.
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  make_git_dir(ws / ".git");
  // Relative paths go from the including file's directory: ../.gitconfig.shared from ws/.git gives
  // ws/.gitconfig.shared, and team/absent.inc gives ws/.git/team/absent.inc, whose condition does
  // not match and whose file does not exist.
  write(ws / ".git/config",
        "[include]\n\tpath = ../.gitconfig.shared\n[includeIf \"gitdir:/nowhere/\"]\n\tpath = team/absent.inc\n"
        "[include]\n\tpath = ~/personal.inc\n\tpath = /nonexistent-vesk-dir/outside.inc\n");
  write(ws / ".gitconfig.shared", "[include]\n\tpath = nested.inc\n");
  // nested.inc includes .gitconfig.shared again, making a cycle that must end.
  write(ws / "nested.inc", "[include]\n\tpath = .gitconfig.shared\n");
  write(ws / "h/personal.inc", "");
  const char* old_home = std::getenv("HOME");
  const std::string kept_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", (ws / "h").c_str(), 1);
  const auto roots = writable_roots(policy_of(SandboxMode::workspace_write), ws, "/tmp", std::nullopt);
  if (old_home != nullptr) {
    ::setenv("HOME", kept_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  const auto protected_paths = seatbelt::protected_paths(roots);
  std::vector<fs::path> included;
  for (const auto& r : roots) included.insert(included.end(), r.included_configs.begin(), r.included_configs.end());
  struct Case {
    fs::path path;
    bool protected_;
  } cases[] = {
      {ws / ".gitconfig.shared", true}, {ws / ".git/team/absent.inc", true},          {ws / "h/personal.inc", true},
      {ws / "nested.inc", true},        {"/nonexistent-vesk-dir/outside.inc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds(protected_paths, c.path), c.protected_) << c.path;
    EXPECT_EQ(holds(included, c.path), c.protected_) << c.path;
  }
  // The cycle lists the shared file only once.
  EXPECT_EQ(std::count(included.begin(), included.end(), ws / ".gitconfig.shared"), 1);

  // What an included file includes is looked for again once it changes.
  write(ws / "nested.inc", "[include]\n\tpath = later.inc\n");
  // later.inc does not exist, yet it is protected from the first walk after nested.inc is
  // rewritten to name it.
  EXPECT_TRUE(holds(
      seatbelt::protected_paths(writable_roots(policy_of(SandboxMode::workspace_write), ws, "/tmp", std::nullopt)),
      ws / "later.inc"));
}

// A `.git` file is followed only where git follows it.
TEST(PointedGitdir, FollowsAGitfileAsGitDoes) {
  TempDir dir;
  fs::create_directories(dir.path() / "target");
  struct Case {
    std::string_view text;
    bool followed;
  } cases[] = {
      {"gitdir: ../target\r\n", true},
      {"gitdir:../target\n", false},
      {"# gitdir: other\ngitdir: ../target\n", false},
  };
  for (const auto& c : cases) {
    const fs::path ws = dir.path() / "ws";
    fs::create_directories(ws);
    write(ws / ".git", std::string(c.text));
    EXPECT_EQ(pointed_gitdir(ws), c.followed ? std::optional(dir.path() / "target") : std::nullopt) << c.text;
  }
  // A directory that does not exist gives no git directory.
  EXPECT_EQ(pointed_gitdir(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vesk::sandbox
