#include "git/gitfile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/support/files_test_util.hpp"

namespace vesk::git {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using support::test::put;
using support::test::TempDir;

// What git itself says `dir`'s git directory (or common one) is; none when
// it refuses.
std::optional<fs::path> asked_of_git(const fs::path& dir, const std::string& what) {
  support::ProcessSpec spec{.argv = {"git", "rev-parse", what}, .cwd = dir};
  spec.env_remove = {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE"};
  spec.env_set = {{"GIT_CEILING_DIRECTORIES", dir.parent_path().string()}};
  auto ran = support::run(std::move(spec), {}, {});
  if (!ran || !ran->status.success()) return std::nullopt;
  std::string out = ran->out.bytes;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return fs::weakly_canonical(dir / out);
}

void init_bare(const fs::path& repo) {
  auto ran = support::run({.argv = {"git", "init", "-q", "--bare", repo.string()}}, {}, {});
  ASSERT_TRUE(ran && ran->status.success());
}

// Whether `path` (resolved) is the repository at `repo`.
bool names(const std::optional<std::string>& path, const fs::path& repo) {
  std::error_code ec;
  return path && fs::equivalent(*path, repo, ec);
}

// Each text as git reads it in a `.git` file; that git reads it so is asked
// of git: where the path names the repository, git goes there, and nowhere
// else.
TEST(Gitfile, ReadsAGitfileAsGitDoes) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real.git", w = tmp.path() / "w";
  init_bare(real);
  fs::create_directories(w);
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"gitdir: ../real.git\n", "../real.git"},
      {"gitdir: ../real.git", "../real.git"},
      {"gitdir: ../real.git\r\n\n\r", "../real.git"},
      {"gitdir: ../real.git\0junk\n"s, "../real.git"},
      {"gitdir: " + real.string() + "\n", real.string()},
      // The prefix is exact.
      {"gitdir:../real.git\n", std::nullopt},
      {" gitdir: ../real.git\n", std::nullopt},
      {"GITDIR: ../real.git\n", std::nullopt},
      {"gitdir:\t../real.git\n", std::nullopt},
      {"\xef\xbb\xbfgitdir: ../real.git\n", std::nullopt},
      {"# a comment\ngitdir: ../real.git\n", std::nullopt},
      {"gitd\0r: ../real.git\n"s, std::nullopt},
      {"gitdir: \n", std::nullopt},
      {"gitdir: ", std::nullopt},
      // The rest is the path, blanks, later lines and all.
      {"gitdir:  ../real.git\n", " ../real.git"},
      {"gitdir: ../real.git \n", "../real.git "},
      {"gitdir: ../real.git\ngitdir: ../real.git\n", "../real.git\ngitdir: ../real.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gitdir_in_gitfile(c.text), c.path);
    put(w, ".git", c.text);
    const auto read = read_gitfile(w.string());
    EXPECT_EQ(read,
              c.path ? std::optional(c.path->starts_with('/') ? *c.path : w.string() + "/" + *c.path) : std::nullopt);
    EXPECT_EQ(names(read, real), asked_of_git(w, "--git-dir") == real);
  }
}

// A linked worktree's `commondir`, likewise.
TEST(Gitfile, ReadsACommondirAsGitDoes) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real.git", w = tmp.path() / "w";
  const fs::path linked = real / "worktrees/w";
  init_bare(real);
  fs::create_directories(linked);
  fs::copy_file(real / "HEAD", linked / "HEAD");
  put(w, ".git", "gitdir: ../real.git/worktrees/w\n");
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"../..\n", "../.."},
      {"../..", "../.."},
      {"../..\r\n\n", "../.."},
      {"../..\0junk"s, "../.."},
      {real.string() + "\n", real.string()},
      {" ../..\n", " ../.."},
      {"../..\nx\n", "../..\nx"},
      {"\n", ""},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(commondir_in_text(c.text), c.path);
    put(linked, "commondir", c.text);
    const auto read = read_commondir(linked.string());
    EXPECT_EQ(read, c.path ? std::optional(c.path->starts_with('/') ? *c.path : linked.string() + "/" + *c.path)
                           : std::nullopt);
    EXPECT_EQ(names(read, real), asked_of_git(w, "--git-common-dir") == real);
  }
}

// Only a regular file of a size git reads is read: anything may stand where
// one is looked for, and a FIFO must not block the caller. A link to one is
// followed, as git follows it, also from an open directory.
TEST(Gitfile, ReadsOnlyARegularFileOfASizeGitReads) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string full = "gitdir: x" + std::string(kMostGitfileBytes - 9, 'x');
  struct Case {
    std::string name;
    std::function<void(const fs::path& dot_git)> make;
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt},
      {"a directory's link", [](const fs::path& p) { fs::create_directory_symlink("/", p); }, std::nullopt},
      {"a file at git's bound", [&](const fs::path& p) { put(p.parent_path(), ".git", full); }, full.substr(8)},
      {"a file past it", [&](const fs::path& p) { put(p.parent_path(), ".git", full + "x"); }, std::nullopt},
      {"a link to a file",
       [&](const fs::path& p) {
         put(p.parent_path(), "target", "gitdir: there\n");
         fs::create_symlink("target", p);
       },
       "there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir / c.name;
    fs::create_directories(at);
    c.make(at / ".git");
    const auto expected = c.read ? std::optional(at.string() + "/" + *c.read) : std::nullopt;
    EXPECT_EQ(read_gitfile(at.string()), expected);
    const int dir_fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    EXPECT_EQ(read_gitfile(at.string(), dir_fd), expected);
    ::close(dir_fd);
  }
}

}  // namespace
}  // namespace vesk::git
