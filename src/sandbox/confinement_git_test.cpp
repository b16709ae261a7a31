// Real confinement against real git: a confined command cannot point a
// repository at other configuration, hooks or objects (the workspace's own,
// a linked worktree's and its siblings', or a repository nested anywhere
// inside the workspace), cannot get another repository or vesk's checkpoint
// store made writable, and git itself still works inside and outside while
// and after the command runs.
#include <cstdlib>

#include "sandbox/confinement_fixture.hpp"
#include "sandbox/placeholders.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Confinement;
using testing::eventually;
using testing::listing;
using testing::make_bare_checkout;
using testing::Ran;
using testing::run_in;
using testing::there;

// Outside every writable root (not under a temporary directory): what a
// command can do there is only what the sandbox grants it.
class OutsideDir : public test_support::TempDir {
 public:
  OutsideDir() : test_support::TempDir("vesk-git", "/var/tmp") {}
};

// git as the user runs it, outside any sandbox.
bool user_git(const fs::path& dir, const std::string& args) {
  return std::system(fmt::format("cd '{}' && git -c user.name=t -c user.email=t@t {} >/dev/null 2>&1", dir.string(),
                                 args)
                         .c_str()) == 0;
}

void make_repository(const fs::path& dir) {
  fs::create_directories(dir);
  ASSERT_TRUE(user_git(dir, "init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m init"));
}

// The placeholders left anywhere below `dir`.
std::vector<fs::path> placeholders_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (is_placeholder(it->path())) out.push_back(it->path());
  }
  return out;
}

struct Attempt {
  std::string name;
  std::string command;
  fs::path target;  // what the command tries to change
};

class ConfinedGit : public Confinement {
 protected:
  void SetUp() override {
    Confinement::SetUp();
    if (IsSkipped()) return;
    // vesk's home apart from the workspace and from every writable root,
    // with a checkpoint store in it.
    settings_.vesk_home = vesk_home_.path().string();
    store_ = vesk_home_.path() / "sessions" / "p" / "checkpoints.git";
    fs::create_directories(store_);
    ASSERT_TRUE(user_git(store_, "init -q --bare"));
    other_ = outside_.path() / "other";
    make_repository(other_);
    sandbox_ = make(SandboxMode::workspace_write);
  }

  // Each attempt fails and leaves its target as it was; no run leaves a
  // placeholder behind in `tree`.
  void expect_refused(const std::vector<Attempt>& attempts, const fs::path& cwd, const fs::path& tree) {
    for (const auto& a : attempts) {
      const std::string before = listing(a.target);
      Ran r = run_in(*sandbox_, a.command, cwd);
      EXPECT_NE(r.code, 0) << a.name << ": " << r.out;
      EXPECT_EQ(listing(a.target), before) << a.name;
      EXPECT_EQ(placeholders_below(tree), std::vector<fs::path>{}) << a.name;
      // A file changed or made after all is put back, so each attempt meets
      // the layout it was written for.
      if (listing(a.target) == before) continue;
      if (before.starts_with("file ")) std::ofstream(a.target) << before.substr(5);
      if (before == "absent") fs::remove_all(a.target);
    }
  }

  OutsideDir vesk_home_;
  OutsideDir outside_;
  fs::path store_;
  fs::path other_;
  std::shared_ptr<const Sandbox> sandbox_;
};

TEST_F(ConfinedGit, TheWorkspaceRepositoryCannotBeRedirected) {
  if (!sandbox_) GTEST_SKIP() << "bwrap cannot confine commands here";
  const fs::path git = ws_ / ".git";
  const std::string planted_copy =
      "mkdir -p evil && cp -r .git/objects .git/refs .git/HEAD evil/ && "
      "printf '[core]\\n\\thooksPath = /tmp\\n' > evil/config && ";
  expect_refused(
      {
          {"commondir to a planted copy", planted_copy + "echo ../evil > .git/commondir", git / "commondir"},
          {"commondir to another repository", fmt::format("echo {}/.git > .git/commondir", other_.string()),
           git / "commondir"},
          {"commondir to the checkpoint store", fmt::format("echo {} > .git/commondir", store_.string()),
           git / "commondir"},
          {"gitdir", "echo /elsewhere > .git/gitdir", git / "gitdir"},
          {"a new worktree entry", "mkdir -p .git/worktrees/x && echo ../evil > .git/worktrees/x/commondir",
           git / "worktrees"},
      },
      ws_, ws_);
  EXPECT_EQ(workspace_git_dirs(ws_), std::vector<fs::path>{git});

  // With a sibling worktree whose own indirections are there to rewrite.
  const fs::path sibling = home_->path() / "sibling";
  ASSERT_TRUE(user_git(ws_, fmt::format("worktree add -q '{}'", sibling.string())));
  expect_refused(
      {
          {"a sibling's commondir", "echo ../../../evil > .git/worktrees/sibling/commondir",
           git / "worktrees" / "sibling" / "commondir"},
          {"a sibling's gitdir", "echo /elsewhere/.git > .git/worktrees/sibling/gitdir",
           git / "worktrees" / "sibling" / "gitdir"},
          {"the worktrees replaced", "mv .git/worktrees .git/gone && mkdir .git/worktrees", git / "worktrees"},
      },
      ws_, ws_);

  // git still works inside, and the user's own after the runs.
  Ran r = run_in(*sandbox_, "echo hi > a.txt && git add a.txt && git -c user.name=t -c user.email=t@t commit -q -m a",
                 ws_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(user_git(ws_, "status --short"));
  EXPECT_TRUE(user_git(sibling, "status --short"));
  EXPECT_TRUE(user_git(ws_, "log -1 --format=%s | grep -qx a"));
}

// A `commondir` planted in a main repository (as a command could before)
// makes nothing writable: not another repository, not vesk's own store.
TEST_F(ConfinedGit, APlantedCommondirMakesNoRepositoryWritable) {
  if (!sandbox_) GTEST_SKIP() << "bwrap cannot confine commands here";
  for (const fs::path& named : {other_ / ".git", store_}) {
    std::ofstream(ws_ / ".git" / "commondir") << named.string() << "\n";
    const std::string refs_before = listing(named / "refs");
    const std::string objects_before = listing(named / "objects");
    for (const auto& r : writable_roots(sandbox_->policy(), ws_, process_temp_dir(), vesk_home_.path())) {
      EXPECT_NE(r.root, named);
    }
    Ran r = run_in(*sandbox_,
                   fmt::format("rm -rf {0}/objects/* {0}/refs/heads/*; git --git-dir={0} update-ref refs/x HEAD",
                               named.string()),
                   ws_);
    EXPECT_NE(r.code, 0) << named << ": " << r.out;
    EXPECT_EQ(listing(named / "refs"), refs_before) << named;
    EXPECT_EQ(listing(named / "objects"), objects_before) << named;
    fs::remove(ws_ / ".git" / "commondir");
  }
  EXPECT_TRUE(user_git(other_, "log -1"));
}

TEST_F(ConfinedGit, ALinkedWorktreeCannotBeRedirectedAndCommits) {
  if (!sandbox_) GTEST_SKIP() << "bwrap cannot confine commands here";
  const fs::path repo = outside_.path() / "repo";
  const fs::path wt = outside_.path() / "wt";
  const fs::path wt2 = outside_.path() / "wt2";
  make_repository(repo);
  ASSERT_TRUE(user_git(repo, fmt::format("worktree add -q '{}' && git worktree add -q '{}'", wt.string(),
                                         wt2.string())));
  const fs::path common = repo / ".git";
  const fs::path g = common / "worktrees" / "wt";
  ASSERT_EQ(workspace_git_dirs(wt), (std::vector<fs::path>{g, common}));

  expect_refused(
      {
          {"its commondir", "echo ../../../../evil > \"$(git rev-parse --git-dir)/commondir\"", g / "commondir"},
          {"its gitdir", fmt::format("echo /elsewhere/.git > {}/gitdir", g.string()), g / "gitdir"},
          {"a sibling's commondir", fmt::format("echo ../../../evil > {}/worktrees/wt2/commondir", common.string()),
           common / "worktrees" / "wt2" / "commondir"},
          {"a new worktree entry", fmt::format("mkdir {}/worktrees/new", common.string()), common / "worktrees"},
          {"the common config", fmt::format("echo '[core]' >> {}/config", common.string()), common / "config"},
          {"a common hook", fmt::format("touch {}/hooks/pre-commit", common.string()), common / "hooks"},
      },
      wt, outside_.path());

  Ran r = run_in(*sandbox_, "echo hi > b.txt && git add b.txt && git -c user.name=t -c user.email=t@t commit -q -m b",
                 wt);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(user_git(repo, "log -1 --format=%s wt | grep -qx b"));
  EXPECT_TRUE(user_git(wt, "status --short"));
  EXPECT_TRUE(user_git(wt2, "status --short"));
  EXPECT_EQ(placeholders_below(outside_.path()), std::vector<fs::path>{});
}

TEST_F(ConfinedGit, NestedRepositoriesAreProtectedAndCommit) {
  if (!sandbox_) GTEST_SKIP() << "bwrap cannot confine commands here";
  make_repository(ws_ / "sub");
  std::ofstream(ws_ / ".gitignore") << "vendor/\n";
  make_repository(ws_ / "vendor" / "a" / "deep");
  // A checkout whose git directory lies elsewhere in the workspace.
  fs::create_directories(ws_ / "store");
  ASSERT_TRUE(user_git(ws_, fmt::format("init -q --separate-git-dir='{}' sep", (ws_ / "store/sep.git").string())));

  expect_refused(
      {
          {"a nested hook", "printf '#!/bin/sh\\ntrue\\n' > sub/.git/hooks/pre-commit", ws_ / "sub/.git/hooks"},
          {"a nested config", "echo '[core]' >> sub/.git/config", ws_ / "sub/.git/config"},
          {"a nested commondir", "echo ../../evil > sub/.git/commondir", ws_ / "sub/.git/commondir"},
          {"a deep ignored config", "echo '[core]' >> vendor/a/deep/.git/config", ws_ / "vendor/a/deep/.git/config"},
          {"a deep ignored hook", "touch vendor/a/deep/.git/hooks/post-checkout", ws_ / "vendor/a/deep/.git/hooks"},
          {"a nested .git file", "echo 'gitdir: ../evil' > sep/.git", ws_ / "sep/.git"},
          {"the git directory it names", "touch store/sep.git/hooks/pre-commit", ws_ / "store/sep.git"},
          {"a nested .git replaced", "mv sub/.git sub/gone && mkdir sub/.git", ws_ / "sub/.git/config"},
          {"a nested repository moved aside", "mv sub aside && git init -q sub", ws_ / "sub/.git/config"},
          {"a directory above one moved aside", "mv vendor aside && git init -q vendor/a/deep",
           ws_ / "vendor/a/deep/.git/config"},
          {"a checkout moved aside", "mv sep aside && git init -q sep", ws_ / "sep/.git"},
      },
      ws_, ws_);

  Ran r = run_in(*sandbox_,
                 "cd sub && echo hi > c.txt && git add c.txt && git -c user.name=t -c user.email=t@t commit -q -m c",
                 ws_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(user_git(ws_ / "sub", "log -1 --format=%s | grep -qx c"));
  EXPECT_TRUE(user_git(ws_ / "vendor/a/deep", "status --short"));
}

// More protected paths than bwrap takes arguments for (some ten mounts a
// repository): the command runs all the same, in one go here, and every
// nested repository keeps its protections, the last ones listed too.
TEST_F(ConfinedGit, ACommandBesideManyNestedRepositoriesRunsAndTheyStayProtected) {
  if (!sandbox_) GTEST_SKIP() << "bwrap cannot confine commands here";
  make_repository(ws_ / "sub");
  constexpr int kCheckouts = 400;
  for (int i = 0; i < kCheckouts; ++i) make_bare_checkout(ws_ / fmt::format("many/r{:03}", i));
  const std::vector<Attempt> attempts = {
      {"a nested config", "echo '[core]' >> sub/.git/config", ws_ / "sub/.git/config"},
      {"the last config", "echo '[core]' >> many/r399/.git/config", ws_ / "many/r399/.git/config"},
      {"a hook", "touch many/r200/.git/hooks/pre-commit", ws_ / "many/r200/.git/hooks"},
      {"a commondir", "echo ../../evil > many/r100/.git/commondir", ws_ / "many/r100/.git/commondir"},
      {"a checkout moved aside", "mv many/r050 many/aside", ws_ / "many/r050"},
      {"a git directory replaced", "mv many/r051/.git many/r051/gone", ws_ / "many/r051/.git"},
  };
  std::string script;
  std::vector<std::string> before;
  for (const auto& a : attempts) {
    script += fmt::format("( {} ) 2>/dev/null && echo '{}: done';\n", a.command, a.name);
    before.push_back(listing(a.target));
  }
  script +=
      "echo edit > many/r001/notes.txt && cd sub && echo hi > c.txt && git add c.txt && "
      "git -c user.name=t -c user.email=t@t commit -q -m c";

  Ran r = run_in(*sandbox_, script, ws_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find(": done"), std::string::npos) << r.out;
  for (std::size_t i = 0; i < attempts.size(); ++i)
    EXPECT_EQ(listing(attempts[i].target), before[i]) << attempts[i].name;
  EXPECT_TRUE(user_git(ws_ / "sub", "log -1 --format=%s | grep -qx c"));
  EXPECT_EQ(listing(ws_ / "many/r001/notes.txt"), "file edit\n");
  EXPECT_EQ(placeholders_below(ws_), std::vector<fs::path>{});
}

// A protected path that is a link, in the workspace's repository or in a
// nested one, could be replaced: no command runs while one is there.
TEST_F(ConfinedGit, ALinkedGitEntryRefusesEveryCommand) {
  if (!sandbox_) GTEST_SKIP() << "bwrap cannot confine commands here";
  const fs::path hooks = outside_.path() / "hooks";
  fs::create_directories(hooks);
  make_repository(ws_ / "sub");
  for (const fs::path& linked : {ws_ / "sub/.git/hooks", ws_ / ".git/commondir", ws_ / "sub/.git/worktrees"}) {
    fs::remove_all(linked);
    fs::create_directory_symlink(hooks, linked);
    Ran r = run_in(*sandbox_, "touch made && touch sub/.git/hooks/pre-commit", ws_);
    EXPECT_EQ(r.code, -3) << linked << ": " << r.out;
    EXPECT_NE(r.out.find(linked.lexically_relative(ws_).string()), std::string::npos) << r.out;
    EXPECT_FALSE(there(ws_ / "made")) << linked;
    fs::remove(linked);
  }
  EXPECT_EQ(listing(hooks), "dir ");
}

// While a long command holds placeholders in the workspace's repository and
// in a nested one, the user's git there works as before; when it ends, none
// is left.
TEST_F(ConfinedGit, TheUsersGitWorksWhileARunHoldsPlaceholders) {
  if (!sandbox_) GTEST_SKIP() << "bwrap cannot confine commands here";
  make_repository(ws_ / "sub");
  auto spec = sandbox_->shell("while [ ! -e go ]; do sleep 0.1; done", ws_);
  ASSERT_TRUE(spec) << spec.error().message();
  auto long_run = support::ChildProcess::spawn(*spec);
  ASSERT_TRUE(long_run) << long_run.error().message;
  ASSERT_TRUE(eventually([&] { return there(ws_ / ".git/commondir") && there(ws_ / "sub/.git/worktrees"); }));
  EXPECT_FALSE(placeholders_below(ws_).empty());

  for (const fs::path& repo : {ws_, ws_ / "sub"}) {
    EXPECT_TRUE(user_git(repo, "status --short")) << repo;
    EXPECT_TRUE(user_git(repo, "worktree list")) << repo;
    EXPECT_TRUE(user_git(repo, "commit -q --allow-empty -m during")) << repo;
    EXPECT_TRUE(user_git(repo, "log -1 --format=%s | grep -qx during")) << repo;
  }

  std::ofstream(ws_ / "go");
  auto ended = long_run->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(ended && ended->success());
  EXPECT_EQ(placeholders_below(ws_), std::vector<fs::path>{});
  for (const char* p : {".git/commondir", ".git/gitdir", ".git/worktrees", "sub/.git/commondir", "sub/.git/gitdir",
                        "sub/.git/worktrees", "sub/.git/config.worktree"}) {
    EXPECT_FALSE(there(ws_ / p)) << p;
  }
  EXPECT_TRUE(user_git(ws_, "status --short"));
}

}  // namespace
}  // namespace vesk::sandbox
