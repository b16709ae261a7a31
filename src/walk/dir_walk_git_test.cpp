// The walk's file list against git's own (`git ls-files -co
// --exclude-standard`) and rg's (`rg --files`) on trees with nested,
// negated, anchored, directory-only and global rules, in a repository and
// outside one. Hidden entries are left out by the walk and rg but not by
// git, so they are taken out of git's list before comparing.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "walk/dir_walk.hpp"
#include "walk/walk_test_util.hpp"

namespace vesk::walk {
namespace {

using namespace test;

// Files and ignore rules that exercise git's reading of them; `a.txt`-style
// comments say what git decides.
void build_rules_tree(const fs::path& t) {
  put(t, ".gitignore",
      "*.log\n"
      "!keep.log\n"
      "build/\n"
      "/root-only.txt\n"
      "docs/**/*.tmp\n"
      "**/cache\n"
      "nested/deeper/x?.dat\n"
      "[abc]z.txt\n"
      "excluded-dir/\n"
      "!excluded-dir/inside.txt\n"
      "\\#hash\n"
      "sp\\ \n"
      "trailing.txt   \n"
      "*.[oa]\n"
      "!lib.a\n"
      "sub/**/gen/\n"
      "# a comment\n"
      "[unclosed\n");
  for (const char* f : {"a.log",
                        "keep.log",
                        "sub/b.log",
                        "sub/keep.log",
                        "build/out.o",
                        "build.txt",
                        "sub/build/x.c",
                        "root-only.txt",
                        "sub/root-only.txt",
                        "docs/a/b/c.tmp",
                        "docs/c.tmp",
                        "docs/readme.md",
                        "other/c.tmp",
                        "x/cache/y.txt",
                        "cache/z.txt",
                        "cachefile.txt",
                        "nested/important.log",
                        "nested/other.txt",
                        "nested/keep.txt",
                        "nested/sub/keep.txt",
                        "nested/data.bin",
                        "nested/deeper/x1.dat",
                        "nested/deeper/xy.dat",
                        "nested/deeper/x12.dat",
                        "az.txt",
                        "bz.txt",
                        "dz.txt",
                        "excluded-dir/inside.txt",
                        "excluded-dir/other.txt",
                        "#hash",
                        "hash",
                        "sp ",
                        "sp",
                        "trailing.txt",
                        "m.o",
                        "m.a",
                        "lib.a",
                        "m.c",
                        "sub/p/q/gen/f.c",
                        "sub/gen/g.c",
                        "gen/h.c",
                        "\xC3\xBCn\xC3\xAF.txt",
                        "g.global",
                        "sub/h.global",
                        "i.excl",
                        ".hidden/file.txt",
                        ".dotfile",
                        "sub/.dot.txt",
                        "d1/d2/d3/d4/d5/file.txt",
                        "sub/x.sub",
                        "sub/deeper/y.sub",
                        "sub/deeper/keep.sub"}) {
    put(t, f);
  }
  // Deeper rules win. `!important.log` brings back what the root's `*.log` left out, and
  // `!/keep.txt`, anchored to nested/, saves nested/keep.txt but not nested/sub/keep.txt from
  // `*.txt`.
  put(t, "nested/.gitignore", "!important.log\n*.txt\n!/keep.txt\n");
  // `!/b.log` brings sub/b.log back from the root's `*.log`. `*.sub` takes out every .sub file at
  // and below sub.
  put(t, "sub/.gitignore", "*.sub\n!/b.log\n");
  // One level deeper, `!keep.sub` brings sub/deeper/keep.sub back, while y.sub stays out.
  put(t, "sub/deeper/.gitignore", "!keep.sub\n");
}

struct Oracle {
  std::vector<std::string> git;
  std::vector<std::string> rg;
};

// git lists hidden entries that the walk leaves out. Dropping them and sorting gives a list
// comparable with the walk's, which the equality checks take as sorted.
std::vector<std::string> visible(std::vector<std::string> files) {
  std::erase_if(files, [](const std::string& f) { return has_hidden_component(f); });
  return sorted(std::move(files));
}

std::vector<std::string> git_files(std::vector<std::string> git_args, const fs::path& cwd, const Env& env) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), git_args.begin(), git_args.end());
  for (const char* a : {"ls-files", "-z", "-co", "--exclude-standard"}) argv.emplace_back(a);
  const Ran ran = run_child(argv, cwd, env);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; on failure this
  // still returns what was read.
  EXPECT_EQ(ran.code, 0) << ran.err;
  std::vector<std::string> files;
  // Splits at each NUL. For "a\0b\0": "a" ends at 1 and start becomes 2; "b" ends at 3 and start
  // becomes 4, the size, so the loop ends with no empty name after the last NUL. Output without a
  // final NUL takes its tail through the npos case.
  for (std::size_t start = 0, end; start < ran.out.size(); start = end + 1) {
    end = ran.out.find('\0', start);
    if (end == std::string::npos) end = ran.out.size();
    files.push_back(ran.out.substr(start, end - start));
  }
  return visible(std::move(files));
}

std::vector<std::string> rg_files(std::vector<std::string> extra, const fs::path& cwd, const Env& env) {
  // `--no-config` keeps rg from reading a configuration file named by RIPGREP_CONFIG_PATH. `extra`
  // comes after the fixed flags.
  std::vector<std::string> argv = {"rg", "--files", "--no-config"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const Ran ran = run_child(argv, cwd, env);
  // rg exits 2 after warning about the broken rule and still lists.
  EXPECT_TRUE(ran.code == 0 || ran.code == 2) << ran.err;
  // rg prints in no fixed order. Its list skips visible() because rg already leaves hidden entries
  // out.
  return sorted(split_lines(ran.out));
}

void git_init(const fs::path& dir, const Env& env) {
  const Ran ran = run_child({"git", "-c", "init.defaultBranch=main", "init", "-q"}, dir, env);
  ASSERT_EQ(ran.code, 0) << ran.err;
}

// HOME and XDG_CONFIG_HOME inside the test's directory, so neither the
// user's configuration nor the system's reaches git, rg or the walk.
Env isolated_env(const fs::path& base) {
  fs::create_directories(base / "home");
  fs::create_directories(base / "xdg");
  return Env{
      {{"HOME", (base / "home").native()}, {"XDG_CONFIG_HOME", (base / "xdg").native()}, {"GIT_CONFIG_NOSYSTEM", "1"}}};
}

// The walk gets the same variables as the child processes, so it looks for the global excludes
// file where git and rg do.
WalkOptions walk_options(const Env& env, unsigned threads) {
  WalkOptions options;
  options.env = env.lookup();
  options.threads = threads;
  return options;
}

void expect_walk_equals(const fs::path& root, const Env& env, const std::vector<std::string>& expected,
                        const char* oracle) {
  // A serial walk and a four-thread walk must each give exactly `expected`, order included.
  // `oracle` only names the source in the failure message.
  for (unsigned threads : {1u, 4u}) {
    const WalkResult result = walk_files(root, walk_options(env, threads));
    EXPECT_EQ(result.files, expected) << "against " << oracle << " with " << threads << " threads";
  }
}

// The three places a global excludes file can be named: core.excludesFile in ~/.gitconfig, git's
// default file under XDG_CONFIG_HOME, or core.excludesFile in the file that GIT_CONFIG_GLOBAL
// names.
enum class GlobalVia { home_gitconfig, xdg_default, git_config_global };

// Each way ends with `*.global` as the one global rule, so g.global and sub/h.global are left out.
// `env` is taken by reference because the last way adds a variable.
void set_global_excludes(const fs::path& base, Env& env, GlobalVia via) {
  put(base, "global-ignore", "*.global\n");
  switch (via) {
    case GlobalVia::home_gitconfig:
      // rg reads the value to the line's end: no quotes or comments here.
      put(base / "home", ".gitconfig",
          fmt::format("[user]\n\tname = t\n[core]\n\texcludesFile = {}\n", (base / "global-ignore").native()));
      break;
    case GlobalVia::xdg_default:
      // No setting at all: git falls back to $XDG_CONFIG_HOME/git/ignore.
      put(base / "xdg", "git/ignore", "*.global\n");
      break;
    case GlobalVia::git_config_global:
      // The section and key are in other letter case, the value is quoted and a `;` comment
      // follows. git reads all of these, so the walk's reading of the file must too.
      put(base, "config/global",
          fmt::format("[Core]\n  ExcludesFile = \"{}\"  ; quoted, with a comment\n",
                      (base / "global-ignore").native()));
      env.vars["GIT_CONFIG_GLOBAL"] = (base / "config/global").native();
      break;
  }
}

TEST(DirWalkAgainstGit, RepositoryRootMatchesGitAndRg) {
  // A fresh directory and environment for each way, so no file or setting carries over.
  for (GlobalVia via : {GlobalVia::home_gitconfig, GlobalVia::xdg_default, GlobalVia::git_config_global}) {
    TempDir base;
    Env env = isolated_env(base.path());
    set_global_excludes(base.path(), env, via);
    // Rules above the repository are not the repository's.
    put(base.path() / "outer", ".gitignore", "dz.txt\nm.c\n");
    const fs::path t = base.path() / "outer/t";
    build_rules_tree(t);
    git_init(t, env);
    // Written after git_init, which creates .git. It takes out i.excl.
    put(t, ".git/info/exclude", "*.excl\n");

    const auto git = git_files({}, t, env);
    // A non-empty list ensures the comparisons below are not between two empty lists.
    ASSERT_FALSE(git.empty());
    // dz.txt being listed shows outer/.gitignore was not applied. g.global being missing shows git
    // found the global file, so the comparisons test it.
    EXPECT_TRUE(std::find(git.begin(), git.end(), "dz.txt") != git.end());
    EXPECT_TRUE(std::find(git.begin(), git.end(), "g.global") == git.end());
    expect_walk_equals(t, env, git, "git");
    if (via != GlobalVia::git_config_global) {  // rg does not read GIT_CONFIG_GLOBAL
      EXPECT_EQ(rg_files({}, t, env), git);
      expect_walk_equals(t, env, rg_files({}, t, env), "rg");
    }
  }
}

TEST(DirWalkAgainstGit, SubdirectoryOfARepositoryKeepsTheRulesAboveIt) {
  TempDir base;
  Env env = isolated_env(base.path());
  set_global_excludes(base.path(), env, GlobalVia::home_gitconfig);
  const fs::path t = base.path() / "t";
  build_rules_tree(t);
  git_init(t, env);
  // `sub/p/` has a slash before its end, so it is anchored to the repository root. It takes out
  // sub/p/kept-out.txt but not sub/other/p/kept-in.txt, even when the walk starts at sub.
  put(t, ".git/info/exclude", "*.excl\nsub/p/\n");
  put(t, "sub/a.excl");
  put(t, "sub/p/kept-out.txt");
  put(t, "sub/other/p/kept-in.txt");

  // git prints names relative to its working directory, just as the walk gives them relative to
  // its root. Rules in t/.gitignore and info/exclude, above each start, still count.
  for (const char* dir : {"sub", "nested", "nested/deeper"}) {
    const auto git = git_files({}, t / dir, env);
    ASSERT_FALSE(git.empty()) << dir;
    expect_walk_equals(t / dir, env, git, "git");
    // Inside a repository, rg needs no --no-require-git.
    expect_walk_equals(t / dir, env, rg_files({}, t / dir, env), "rg");
  }
}

TEST(DirWalkAgainstGit, OutsideARepositoryGitignoreRulesStillApply) {
  TempDir base;
  Env env = isolated_env(base.path());
  set_global_excludes(base.path(), env, GlobalVia::home_gitconfig);
  const fs::path t = base.path() / "t";
  build_rules_tree(t);
  // git needs a repository to list anything: keep it apart from the tree,
  // which itself holds no .git.
  fs::create_directories(base.path() / "apart");
  // A bare repository elsewhere. Given as --git-dir, with t as --work-tree, it makes git treat
  // every file in t as untracked and apply t's .gitignore.
  const Ran init = run_child({"git", "init", "-q", "--bare", (base.path() / "apart/g").native()}, base.path(), env);
  ASSERT_EQ(init.code, 0) << init.err;
  const auto git = git_files({"--git-dir=" + (base.path() / "apart/g").native(), "--work-tree=" + t.native()}, t, env);
  ASSERT_FALSE(git.empty());
  // a.log being missing confirms git read `*.log` from the tree.
  EXPECT_TRUE(std::find(git.begin(), git.end(), "a.log") == git.end());
  expect_walk_equals(t, env, git, "git");
  // Outside a repository, rg reads .gitignore only with --no-require-git.
  expect_walk_equals(t, env, rg_files({"--no-require-git"}, t, env), "rg --no-require-git");

  // Asking for a repository first turns the git files off here.
  WalkOptions options = walk_options(env, 1);
  // No .git lies at or above t, so .gitignore rules and the global file are set aside. a.log comes
  // back, as with rg's default.
  options.require_git = true;
  const auto loose = walk_files(t, options).files;
  EXPECT_TRUE(std::find(loose.begin(), loose.end(), "a.log") != loose.end());
  EXPECT_EQ(loose, rg_files({}, t, env));
}

TEST(DirWalkAgainstGit, OutsideARepositoryTheRulesOfParentDirectoriesApply) {
  TempDir base;
  Env env = isolated_env(base.path());
  // `/t/top-only.txt` is anchored to p, so it reaches t/top-only.txt but not t/sub/top-only.txt.
  put(base.path() / "p", ".gitignore", "*.skip\n/t/top-only.txt\n");
  put(base.path() / "p", ".ignore", "*.ign\n");
  const fs::path t = base.path() / "p/t";
  for (const char* f : {"a.skip", "b.ign", "top-only.txt", "sub/top-only.txt", "ok.txt", "sub/c.skip"}) put(t, f);
  const WalkResult walked = walk_files(t, walk_options(env, 2));
  // a.skip and sub/c.skip go by p's .gitignore, b.ign by p's .ignore, and top-only.txt by the
  // anchored rule.
  EXPECT_EQ(walked.files, (std::vector<std::string>{"ok.txt", "sub/top-only.txt"}));
  EXPECT_EQ(walked.files, rg_files({"--no-require-git"}, t, env));

  WalkOptions no_parents = walk_options(env, 1);
  // Without the parents' files nothing is left out, and rg with --no-ignore-parent must agree.
  no_parents.parent_ignore_files = false;
  EXPECT_EQ(walk_files(t, no_parents).files, rg_files({"--no-require-git", "--no-ignore-parent"}, t, env));
}

TEST(DirWalkAgainstGit, DotIgnoreFilesWinOverGitignoreFiles) {
  for (bool in_repo : {false, true}) {
    TempDir base;
    Env env = isolated_env(base.path());
    const fs::path t = base.path() / "t";
    put(t, ".gitignore", "*.txt\n");
    put(t, ".ignore", "!keep.txt\n*.md\n");
    put(t, "sub/.gitignore", "!*.txt\n");
    put(t, "sub/.ignore", "drop.txt\n");
    for (const char* f : {"a.txt", "keep.txt", "a.md", "sub/b.txt", "sub/c.md", "sub/drop.txt", "sub/keep.txt"})
      put(t, f);
    if (in_repo) git_init(t, env);
    // Outside a repository, rg applies .gitignore files only with --no-require-git.
    const auto rg =
        rg_files(in_repo ? std::vector<std::string>{} : std::vector<std::string>{"--no-require-git"}, t, env);
    EXPECT_EQ(rg, (std::vector<std::string>{"keep.txt", "sub/b.txt", "sub/keep.txt"}));
    expect_walk_equals(t, env, rg, "rg");
  }
}

TEST(DirWalkAgainstGit, LinkedWorktreeUsesTheMainRepositorysExcludeFile) {
  TempDir base;
  Env env = isolated_env(base.path());
  // git commit needs an author and a committer, and the isolated environment has no configuration
  // to supply them.
  env.vars["GIT_AUTHOR_NAME"] = env.vars["GIT_COMMITTER_NAME"] = "t";
  env.vars["GIT_AUTHOR_EMAIL"] = env.vars["GIT_COMMITTER_EMAIL"] = "t@example.com";
  const fs::path main_tree = base.path() / "main";
  put(main_tree, "tracked.txt");
  put(main_tree, ".gitignore", "*.log\n");
  git_init(main_tree, env);
  ASSERT_EQ(run_child({"git", "add", "-A"}, main_tree, env).code, 0);
  // The commit is what puts tracked.txt and .gitignore into the new worktree's checkout.
  ASSERT_EQ(run_child({"git", "commit", "-qm", "c"}, main_tree, env).code, 0);
  const Ran added = run_child({"git", "worktree", "add", "-q", (base.path() / "wt").native()}, main_tree, env);
  ASSERT_EQ(added.code, 0) << added.err;
  // Written to the main repository after the worktree exists. The worktree's .git is a file, so
  // this exclude file must be found through the main repository's common directory.
  put(main_tree, ".git/info/exclude", "*.excl\n");
  const fs::path wt = base.path() / "wt";
  for (const char* f : {"new.txt", "a.excl", "b.log"}) put(wt, f);
  const auto git = git_files({}, wt, env);
  // a.excl goes by the main exclude file and b.log by the checked-out .gitignore. .gitignore
  // itself is hidden, so visible() drops it.
  EXPECT_EQ(git, (std::vector<std::string>{"new.txt", "tracked.txt"}));
  expect_walk_equals(wt, env, git, "git");
}

// One rule at a time over one set of names: the glob reading against git's.
TEST(DirWalkAgainstGit, SingleRulesSelectWhatGitSelects) {
  TempDir base;
  Env env = isolated_env(base.path());
  const fs::path t = base.path() / "t";
  // Brackets, a tab, a space, `*`, `?` and non-ASCII letters in names test escapes and character
  // classes.
  const std::vector<std::string> names = {
      "a.c",           "b.h",         "ab",          "abc",   "a/bb", "a/b/c", "a/x/b", "a/x/y/b",
      "x/a/b",         "foo/bar",     "foo/baz/bar", "bar",   "Foo",  "f[o]o", "f-o",   "dir.d/inner",
      "z/dir.d/inner", "q/r/s/t.txt", "q/t.txt",     "t.txt", "1x",   "x1",    "é.txt", "e.txt",
      "a b",           "tab\tname",   "star*",       "que?"};
  for (const auto& n : names) put(t, n);
  // The repository is created after the files. Its .git is hidden, so it stays out of both lists.
  git_init(t, env);
  const std::vector<std::string> rules = {
      "*.c",     "a*",      "?b",      "a/**/b",       "**/b",         "a/**",    "foo/**/bar", "/bar",
      "bar",     "[a-c]*",  "[!a-c]*", "[[:upper:]]*", "[[:digit:]]x", "*.d/",    "dir.d/",     "q/**/*.txt",
      "q/*.txt", "*/t.txt", "f\\[o]o", "f[-]o",        "?.txt",        "a\\ b",   "star\\*",    "que\\?",
      "a/b/",    "**",      "a/**/",   "*/",           "x/",           "**/x/**", "t*t",        "a/*",
  };
  for (const auto& rule : rules) {
    // Each rule replaces the last. .gitignore itself is hidden and appears in neither list. For
    // example, `/bar` takes out only the top-level bar, while `bar` also takes out foo/bar and
    // foo/baz/bar.
    put(t, ".gitignore", rule + "\n");
    const auto git = git_files({}, t, env);
    const WalkResult walked = walk_files(t, walk_options(env, 1));
    EXPECT_EQ(walked.files, git) << "rule `" << rule << "`";
    // Every rule here is valid for git, so the walk must report no error.
    EXPECT_TRUE(walked.errors.empty()) << fmt::format("{}", fmt::join(walked.errors, "; "));
  }
}

}  // namespace
}  // namespace vesk::walk
