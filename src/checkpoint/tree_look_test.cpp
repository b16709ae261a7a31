// What one look at the tree decides before any git runs: which paths git
// must stage (none when nothing changed, however large the tree), which
// nested repositories are left out for having no commit yet, and which
// placeholders of a confined run no snapshot records.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checkpoint/test_store.hpp"
#include "support/placeholder_mark.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_unprivileged.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

// git on the PATH that logs each command line, and what a command reading
// its paths from standard input was given, one path a line.
class LookTest : public StoreTest {
 protected:
  void log_git_runs() {
    const fs::path bin = root / "bin";
    const std::string real = trimmed(git({"--exec-path"})) + "/git";
    write_file(bin / "git", fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n"
                                        "case \"$*\" in *--pathspec-from-file=-*)\n"
                                        "  tee -a '{}' | '{}' \"$@\"; exit $? ;;\nesac\nexec '{}' \"$@\"\n",
                                        runs.string(), named.string(), real, real));
    fs::permissions(bin / "git", fs::perms::owner_all);
    path_ = std::make_unique<ScopedEnv>(
        std::vector<std::pair<std::string, std::string>>{{"PATH", bin.string() + ":" + ::getenv("PATH")}});
  }
  void forget_runs() {
    fs::remove(runs);
    fs::remove(named);
  }
  // The paths git was asked to stage, in the order given, magic taken off.
  std::vector<std::string> paths_named() const {
    std::vector<std::string> paths;
    const std::string text = read_file(named);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\0', at), text.size());
      std::string spec = text.substr(at, end - at);
      if (spec.starts_with(":(")) spec = spec.substr(spec.find(')') + 1);
      paths.push_back(spec);
      at = end + 1;
    }
    return paths;
  }

  std::vector<std::string> files_of(const std::string& commit) {
    std::vector<std::string> files;
    std::istringstream lines(git({"--git-dir", store.string(), "ls-tree", "-r", "--name-only", commit}));
    for (std::string line; std::getline(lines, line);) files.push_back(line);
    return files;
  }

  fs::path runs = root / "git-runs.log";
  fs::path named = root / "git-named.log";

 private:
  std::unique_ptr<ScopedEnv> path_;
};

void look_age(const fs::path& path) { set_mtime(path, ::time(nullptr) - 60); }

std::string look_take(const Checkpoints& handle, std::string_view message) {
  auto taken = handle.take(message);
  if (!taken || !*taken) {
    ADD_FAILURE() << (taken ? "no commit" : taken.error().message());
    return {};
  }
  return **taken;
}

// A tree of more entries than any index look spared git before: with nothing
// changed no git starts; with one file changed, and one new, git is named
// those two alone.
TEST_F(LookTest, AStagingStartsNoGitWhenNothingChangedAndNamesOnlyWhatChanged) {
  for (int i = 0; i < 5000; ++i) {
    const fs::path file = work / fmt::format("d{}", i % 50) / fmt::format("f{}.txt", i);
    write_file(file, "x");
    look_age(file);
  }
  auto handle = open_ok("s1");
  const std::string first = look_take(handle, "before turn 1");
  log_git_runs();
  const std::string same = look_take(handle, "before turn 2");
  EXPECT_EQ(read_file(runs), "");
  EXPECT_EQ(git({"--git-dir", store.string(), "rev-parse", same + "^{tree}"}),
            git({"--git-dir", store.string(), "rev-parse", first + "^{tree}"}));

  write_file(work / "d7" / "f7.txt", "changed");
  write_file(work / "d9" / "[new].txt", "new");
  const std::string changed = look_take(handle, "before turn 3");
  EXPECT_NE(read_file(runs).find("add "), std::string::npos);
  auto paths = paths_named();
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"d7/f7.txt", "d9/[new].txt"}));
  EXPECT_EQ(git({"--git-dir", store.string(), "show", changed + ":d7/f7.txt"}), "changed");
  EXPECT_EQ(git({"--git-dir", store.string(), "show", changed + ":d9/[new].txt"}), "new");
  EXPECT_EQ(files_of(changed).size(), 5001u);
}

// A nested repository at `dir` with one commit, as `git init` and a first
// commit leave it; more arguments go to `git init`.
std::string make_repository(const fs::path& dir, std::vector<std::string> init = {}) {
  std::vector<std::string> args = {"init", "-q", "-b", "main"};
  args.insert(args.end(), init.begin(), init.end());
  args.push_back(dir.string());
  git(args);
  write_file(dir / "inside.txt", "inside\n");
  git({"-C", dir.string(), "add", "inside.txt"});
  git({"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "c"});
  return trimmed(git({"-C", dir.string(), "rev-parse", "HEAD"}));
}

std::string commit_of(const fs::path& dir) { return trimmed(git({"-C", dir.string(), "rev-parse", "HEAD"})); }

// A nested repository whose git directory the look reads itself, or leaves
// to git.
struct NestedKind {
  std::string_view name;
  std::function<void(const fs::path& root, const fs::path& dir)> make;
  bool read_by_the_look;
};

void PrintTo(const NestedKind& kind, std::ostream* out) { *out << kind.name; }

class NestedLookTest : public LookTest, public ::testing::WithParamInterface<NestedKind> {
 protected:
  std::string tree_of(const std::string& commit) {
    return trimmed(git({"--git-dir", store.string(), "rev-parse", commit + "^{tree}"}));
  }
  // The tree git's own staging of the whole work tree makes, in an index of
  // its own (new, unless the case put one there) that holds no nested
  // repository.
  std::string tree_git_stages() {
    const std::vector<std::pair<std::string, std::string>> env = {{"GIT_INDEX_FILE", (root / "git-index").string()}};
    const std::vector<std::string> in_store = {"--git-dir", store.string(), "--work-tree", work.string()};
    const auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), in_store.begin(), in_store.end());
      return args;
    };
    git(with({"add", "--all", "--", "."}), env);
    return trimmed(git(with({"write-tree"}), env));
  }
};

// Beside a nested repository whose commit the look can read, a snapshot with
// nothing changed starts no git; one it cannot read is named to git alone.
// Either way the tree is the one git's own staging makes.
TEST_P(NestedLookTest, AnUnchangedSnapshotBesideItStartsNoGitWhereTheLookReadsItsCommit) {
  write_file(work / "top.txt", "top\n");
  look_age(work / "top.txt");
  const fs::path dir = work / "nested";
  GetParam().make(root, dir);
  const std::string head = commit_of(dir);
  auto handle = open_ok("s1");
  const std::string first = look_take(handle, "before turn 1");
  log_git_runs();
  const std::string second = look_take(handle, "before turn 2");
  if (GetParam().read_by_the_look) {
    EXPECT_EQ(read_file(runs), "");
  } else {
    EXPECT_NE(read_file(runs).find("add "), std::string::npos);
    EXPECT_EQ(paths_named(), std::vector<std::string>{"nested"});
  }
  EXPECT_EQ(tree_of(second), tree_of(first));
  EXPECT_EQ(tree_of(second), tree_git_stages());
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "ls-tree", second, "nested"})),
            "160000 commit " + head + "\tnested");

  // With a file changed, git is named that file alone, and no git takes the
  // nested repository out of the index after.
  forget_runs();
  write_file(work / "top.txt", "changed\n");
  const std::string third = look_take(handle, "before turn 3");
  if (GetParam().read_by_the_look) {
    EXPECT_EQ(paths_named(), std::vector<std::string>{"top.txt"});
    EXPECT_EQ(std::ranges::count(read_file(runs), '\n'), 1);
  }
  EXPECT_EQ(tree_of(third), tree_git_stages());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NestedLookTest,
    ::testing::Values(
        NestedKind{"on_a_branch", [](const fs::path&, const fs::path& dir) { make_repository(dir); }, true},
        NestedKind{"detached",
                   [](const fs::path&, const fs::path& dir) {
                     make_repository(dir);
                     git({"-C", dir.string(), "checkout", "-q", "--detach"});
                   },
                   true},
        NestedKind{"packed_refs",
                   [](const fs::path&, const fs::path& dir) {
                     make_repository(dir);
                     git({"-C", dir.string(), "tag", "t"});
                     git({"-C", dir.string(), "pack-refs", "--all"});
                     ASSERT_FALSE(fs::exists(dir / ".git" / "refs" / "heads" / "main"));
                   },
                   true},
        // A submodule's: its git directory is elsewhere, its own.
        NestedKind{"git_file_to_its_own_directory",
                   [](const fs::path& root, const fs::path& dir) {
                     fs::create_directories(root / "modules");
                     make_repository(dir, {"--separate-git-dir", (root / "modules" / "nested").string()});
                     ASSERT_TRUE(fs::is_regular_file(dir / ".git"));
                   },
                   true},
        // A linked worktree's: its branches are in the common directory.
        NestedKind{"git_file_with_a_common_directory",
                   [](const fs::path& root, const fs::path& dir) {
                     make_repository(root / "main-repository");
                     git({"-C", (root / "main-repository").string(), "worktree", "add", "-q", "-b", "w", dir.string()});
                   },
                   false},
        NestedKind{"symbolic_ref_chain",
                   [](const fs::path&, const fs::path& dir) {
                     make_repository(dir);
                     git({"-C", dir.string(), "symbolic-ref", "refs/heads/alias", "refs/heads/main"});
                     git({"-C", dir.string(), "symbolic-ref", "HEAD", "refs/heads/alias"});
                   },
                   false},
        NestedKind{"upper_case_id",
                   [](const fs::path&, const fs::path& dir) {
                     std::string head = make_repository(dir);
                     std::ranges::transform(head, head.begin(), [](char c) { return std::toupper(c); });
                     write_file(dir / ".git" / "HEAD", head + "\n");
                   },
                   false},
        NestedKind{"an_extension",
                   [](const fs::path&, const fs::path& dir) {
                     make_repository(dir);
                     git({"-C", dir.string(), "config", "core.repositoryformatversion", "1"});
                     git({"-C", dir.string(), "config", "extensions.worktreeConfig", "true"});
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// A nested repository's HEAD that moves, and nothing else: the next snapshot
// records the new commit without a git, and a rewind leaves the repository
// where it is, as it leaves every nested repository.
TEST_F(LookTest, ANestedRepositoryThatMovesIsRecordedAtItsNewCommitWithoutAGit) {
  write_file(work / "top.txt", "top\n");
  look_age(work / "top.txt");
  const fs::path dir = work / "nested";
  const std::string before = make_repository(dir);
  auto handle = open_ok("s1");
  const std::string first = look_take(handle, "before turn 1");

  write_file(dir / "inside.txt", "moved\n");
  git({"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qam", "moved"});
  const std::string moved = commit_of(dir);
  log_git_runs();
  const std::string second = look_take(handle, "before turn 2");
  EXPECT_EQ(read_file(runs), "");
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "ls-tree", first, "nested"})),
            "160000 commit " + before + "\tnested");
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "ls-tree", second, "nested"})),
            "160000 commit " + moved + "\tnested");

  auto changed = handle.changed_since(Snapshot{first});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, std::vector<std::string>{"nested"});
  write_file(work / "top.txt", "changed\n");
  auto restored = handle.restore(Snapshot{first});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->changed, (std::vector<std::string>{"nested", "top.txt"}));
  EXPECT_EQ(read_file(work / "top.txt"), "top\n");
  EXPECT_EQ(commit_of(dir), moved);
  EXPECT_EQ(read_file(dir / "inside.txt"), "moved\n");
  // The undo snapshot holds the repository at the commit it was rewound from.
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "ls-tree", restored->undo.value_or(""), "nested"})),
            "160000 commit " + moved + "\tnested");
}

// Where the tree is written by git instead (here its objects were packed, so
// the store's own writer leaves it to git), git is given the nested
// repositories first: the tree is the same.
TEST_P(NestedLookTest, ATreeGitWritesHoldsItToo) {
  write_file(work / "top.txt", "top\n");
  look_age(work / "top.txt");
  const fs::path dir = work / "nested";
  GetParam().make(root, dir);
  auto handle = open_ok("s1");
  const std::string first = look_take(handle, "before turn 1");
  git({"--git-dir", store.string(), "repack", "-a", "-d", "-q"});
  log_git_runs();
  const std::string second = look_take(handle, "before turn 2");
  EXPECT_NE(read_file(runs).find("write-tree"), std::string::npos);
  EXPECT_EQ(tree_of(second), tree_of(first));
  EXPECT_EQ(tree_of(second), tree_git_stages());
}

// A directory the snapshots hold file by file that becomes a nested
// repository: git keeps walking into a directory its index holds files of, so
// only git can say what its staging makes of it, and it is named to git.
TEST_F(NestedLookTest, ADirectoryThatBecomesANestedRepositoryIsStagedAsGitStagesIt) {
  write_file(work / "top.txt", "top\n");
  // Of another size than what the repository commits there: git's look
  // through the copied index below (a file of a new time) trusts equal stat
  // data.
  write_file(work / "nested" / "inside.txt", "before it was a repository\n");
  auto handle = open_ok("s1");
  look_take(handle, "before turn 1");
  make_repository(work / "nested");
  fs::copy_file(handle.index(), root / "git-index");
  log_git_runs();
  const std::string second = look_take(handle, "before turn 2");
  auto named = paths_named();
  EXPECT_NE(std::ranges::find(named, "nested"), named.end());
  EXPECT_EQ(tree_of(second), tree_git_stages());
}

// What the look must not get wrong, each against git's own answer: a file
// removed, a tracked file now ignored and changed, a new file an ignore rule
// keeps out, a new file in vesk's own directory, a link, an executable bit.
TEST_F(LookTest, EveryKindOfChangeIsStagedAsGitWouldStageIt) {
  for (const char* name : {"gone.txt", "tracked.log", "plain.sh", "same.txt"}) {
    write_file(work / name, name);
    look_age(work / name);
  }
  // vesk's own directory inside the tree, kept out by the store.
  const fs::path own = work / ".own";
  auto opened = Checkpoints::open(abs(store), {abs(own)}, "s1", abs(work), {});
  ASSERT_TRUE(opened) << opened.error().message();
  const Checkpoints& handle = *opened;
  look_take(handle, "before turn 1");
  write_file(own / "state.json", "kept out");
  write_file(work / ".gitignore", "*.log\n");
  fs::remove(work / "gone.txt");
  write_file(work / "tracked.log", "changed but ignored");
  write_file(work / "new.log", "ignored");
  fs::create_symlink("same.txt", work / "link");
  fs::permissions(work / "plain.sh", fs::perms::owner_exec, fs::perm_options::add);
  const std::string taken = look_take(handle, "before turn 2");

  // git's own staging of the same tree, into an index of its own.
  const fs::path index = root / "reference-index";
  const std::vector<std::pair<std::string, std::string>> env = {{"GIT_INDEX_FILE", index.string()}};
  git({"--git-dir", store.string(), "--work-tree", work.string(), "read-tree", taken + "~0"}, env);
  git({"--git-dir", store.string(), "--work-tree", work.string(), "add", "--all", "--", "."}, env);
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "--work-tree", work.string(), "write-tree"}, env)),
            trimmed(git({"--git-dir", store.string(), "rev-parse", taken + "^{tree}"})));
  EXPECT_EQ(files_of(taken), (std::vector<std::string>{".gitignore", "link", "plain.sh", "same.txt", "tracked.log"}));
}

// Nested repositories git refuses a whole staging for: one that `git init`
// made in a subdirectory (as a new project's tool makes one), which has no
// commit yet, and one that names its commits with SHA-256, which the
// store's SHA-1 tree cannot hold, whether its HEAD is on a loose or packed
// branch or detached. The rest of the tree is snapshotted, each such
// directory is named once, and one that gets a commit is recorded from then
// on as any nested repository is.
TEST_F(LookTest, ANestedRepositoryGitCannotRecordIsLeftOutAndNamedOnce) {
  write_file(work / "top.txt", "top\n");
  for (const char* dir : {"one", "two/deeper"}) {
    git({"init", "-q", (work / dir).string()});
    write_file(work / dir / "src.txt", "inside\n");
  }
  for (const char* dir : {"detached", "loose", "packed"}) {
    const std::string at = (work / dir).string();
    git({"init", "-q", "--object-format=sha256", at});
    write_file(work / dir / "src.txt", "inside\n");
    git({"-C", at, "add", "src.txt"});
    git({"-C", at, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "c"});
  }
  git({"-C", (work / "detached").string(), "checkout", "-q", "--detach"});
  git({"-C", (work / "packed").string(), "pack-refs", "--all"});
  support::logging::LogCapture logs("debug");
  std::vector<std::string> told;
  CheckpointSettings settings;
  settings.tell_person = [&](std::string text) { told.push_back(std::move(text)); };
  auto handle = open_ok("s1", settings);
  const std::string first = look_take(handle, "before turn 1");
  EXPECT_EQ(files_of(first), std::vector<std::string>{"top.txt"});
  write_file(work / "top.txt", "top again\n");
  const std::string second = look_take(handle, "before turn 2");
  EXPECT_EQ(git({"--git-dir", store.string(), "show", second + ":top.txt"}), "top again\n");
  // The log names each once, at debug level only: what the person reads is
  // the one line of each kind below.
  for (const char* dir : {"one", "two/deeper", "detached", "loose", "packed"}) {
    const std::vector<std::string> logged = logs.matching(fmt::format("nested repository {} is left out", dir));
    ASSERT_EQ(logged.size(), 1u) << dir;
    EXPECT_TRUE(logged.front().starts_with("debug vesk_checkpoint: ")) << logged.front();
  }
  // The person hears of each kind once, in one line.
  EXPECT_EQ(told, (std::vector<std::string>{
                      "2 nested repositories have no commit yet, so their files are left out of snapshots and cannot "
                      "be rewound until each has one: one, two/deeper",
                      "3 nested repositories name their commits with SHA-256, which snapshots cannot record, so their "
                      "files are left out of snapshots and cannot be rewound: detached, loose, packed"}));

  git({"-C", (work / "one").string(), "add", "src.txt"});
  git({"-C", (work / "one").string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "c"});
  const std::string third = look_take(handle, "before turn 3");
  EXPECT_EQ(files_of(third), (std::vector<std::string>{"one", "top.txt"}));
  auto restored = handle.restore(Snapshot{first});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(read_file(work / "top.txt"), "top\n");
  EXPECT_EQ(read_file(work / "two" / "deeper" / "src.txt"), "inside\n");
  EXPECT_EQ(read_file(work / "packed" / "src.txt"), "inside\n");
}

// An empty, marked entry a confined run keeps at an absent protected path
// (left behind when its launcher was killed, or held by a run beside this
// session) is no file of the person's: no snapshot records it, and so no
// rewind writes it back. An entry that only looks like one is recorded.
TEST_F(LookTest, APlaceholderIsNeverRecordedNorWrittenBack) {
  const auto plant = [&](const fs::path& path, mode_t mode, std::string_view content) {
    write_file(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  write_file(work / "a.txt", "a\n");
  auto handle = open_ok("s1");
  const std::string before = look_take(handle, "before turn 1");

  // Left by a killed run: the placeholder, an empty marked directory, and
  // look-alikes of the person's own.
  plant(work / "shared-git.inc", support::kPlaceholderFileMark, "");
  fs::create_directories(work / ".vesk");
  ASSERT_EQ(::chmod((work / ".vesk").c_str(), support::kPlaceholderDirMark), 0);
  plant(work / "kept-with-content.inc", support::kPlaceholderFileMark, "mine\n");
  plant(work / "kept-empty.inc", 0600, "");
  write_file(work / "a.txt", "b\n");
  const std::string during = look_take(handle, "before turn 2");
  EXPECT_EQ(files_of(during), (std::vector<std::string>{"a.txt", "kept-empty.inc", "kept-with-content.inc"}));

  // The placeholder goes as its run ends; a rewind to the snapshot taken
  // while it was there leaves none.
  fs::remove(work / "shared-git.inc");
  fs::remove(work / ".vesk");
  auto restored = handle.restore(Snapshot{during});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_FALSE(fs::exists(work / "shared-git.inc"));

  // A placeholder made while a rewind runs is the run's, and stays as it is.
  plant(work / "shared-git.inc", support::kPlaceholderFileMark, "");
  auto back = handle.restore(Snapshot{before});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(read_file(work / "a.txt"), "a\n");
  EXPECT_TRUE(support::is_placeholder(work / "shared-git.inc"));
}

// An index that recorded a placeholder before (a snapshot of an older
// version) lets it go at the next staging.
TEST_F(LookTest, APlaceholderTheIndexHoldsLeavesIt) {
  write_file(work / "a.txt", "a\n");
  write_file(work / "shared-git.inc", "");
  auto handle = open_ok("s1");
  const std::string first = look_take(handle, "before turn 1");
  ASSERT_EQ(files_of(first), (std::vector<std::string>{"a.txt", "shared-git.inc"}));
  ASSERT_EQ(::chmod((work / "shared-git.inc").c_str(), support::kPlaceholderFileMark), 0);
  EXPECT_EQ(files_of(look_take(handle, "before turn 2")), std::vector<std::string>{"a.txt"});
}

// As an ordinary user, whose placeholders are closed to everyone else and
// whose own files root's rights do not reach: the same.
TEST(PlaceholderUnprivileged, APlaceholderIsNeverRecorded) {
  support::testing::run_unprivileged([] {
    const fs::path root = fs::path(::getenv("TMPDIR")) / "placeholder";
    const fs::path work = root / "work";
    fs::create_directories(work);
    const ScopedEnv env({{"HOME", (root / "home").string()}});
    write_file(work / "a.txt", "a\n");
    write_file(work / "shared-git.inc", "");
    ASSERT_EQ(::chmod((work / "shared-git.inc").c_str(), support::kPlaceholderFileMark), 0);
    fs::create_directories(work / ".vesk");
    ASSERT_EQ(::chmod((work / ".vesk").c_str(), support::kPlaceholderDirMark), 0);
    auto opened = Checkpoints::open(abs(root / "store.git"), {}, "s1", abs(work), {});
    ASSERT_TRUE(opened) << opened.error().message();
    auto taken = opened->take("before the turn");
    ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
    EXPECT_EQ(git({"--git-dir", (root / "store.git").string(), "ls-tree", "-r", "--name-only", **taken}), "a.txt\n");
  });
}

// As an ordinary user, to whom a nested repository whose objects directory
// is closed is no repository to git (root's rights reach into it): git walks
// into it as a directory, and so it is left to git.
TEST(NestedLookUnprivileged, ARepositoryGitCannotSearchIsStagedAsGitStagesIt) {
  support::testing::run_unprivileged([] {
    const fs::path root = fs::path(::getenv("TMPDIR")) / "nested-look";
    const fs::path work = root / "work";
    const fs::path store = root / "store.git";
    fs::create_directories(work);
    const ScopedEnv env({{"HOME", (root / "home").string()}});
    write_file(work / "top.txt", "top\n");
    make_repository(work / "nested");
    fs::permissions(work / "nested" / ".git" / "objects", fs::perms::none);
    auto opened = Checkpoints::open(abs(store), {}, "s1", abs(work), {});
    ASSERT_TRUE(opened) << opened.error().message();
    auto taken = opened->take("before the turn");
    ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());

    const std::vector<std::pair<std::string, std::string>> index = {{"GIT_INDEX_FILE", (root / "git-index").string()}};
    git({"--git-dir", store.string(), "--work-tree", work.string(), "add", "--all", "--", "."}, index);
    EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "write-tree"}, index)),
              trimmed(git({"--git-dir", store.string(), "rev-parse", **taken + "^{tree}"})));
    EXPECT_EQ(git({"--git-dir", store.string(), "ls-tree", "-r", "--name-only", **taken}),
              "nested/inside.txt\ntop.txt\n");
  });
}

}  // namespace
}  // namespace vesk::checkpoint
