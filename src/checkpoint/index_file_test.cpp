#include "checkpoint/index_file.hpp"
#include "checkpoint/index_tree.hpp"

#include <gtest/gtest.h>

#include "checkpoint/test_store.hpp"

namespace vesk::checkpoint::detail {
namespace {

using namespace testing;

struct IndexForm {
  std::string_view name;
  std::vector<std::string> setup;  // git arguments run in the repository after the entries are in
};

// An index written by git itself, holding files and gitlinks with names that
// stretch each part of the format, read back against git's own listing and
// written as a tree against git's own.
class GitWrittenIndex : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo = root / "repo";
    git({"init", "-q", repo.string()});
    blob = trimmed(git({"-C", repo.string(), "hash-object", "-w", "--stdin"}, {}, "x\n"));
    commit = trimmed(
        git({"-C", repo.string(), "commit-tree", trimmed(git({"-C", repo.string(), "mktree"}, {}, "")), "-m", "c"},
            {{"GIT_AUTHOR_NAME", "t"},
             {"GIT_AUTHOR_EMAIL", "t@t"},
             {"GIT_COMMITTER_NAME", "t"},
             {"GIT_COMMITTER_EMAIL", "t@t"}}));
  }
  void add(const std::string& mode, const std::string& name) {
    const std::string object = mode == "160000" ? commit : blob;
    git({"-C", repo.string(), "update-index", "--add", "-z", "--index-info"}, {},
        mode + " " + object + "\t" + name + std::string(1, '\0'));
  }
  std::vector<std::string> listed_by_git() {
    std::vector<std::string> out;
    const std::string listing = git({"-C", repo.string(), "ls-files", "--stage", "-z"});
    std::string_view rest = listing;
    while (!rest.empty()) {
      const std::string_view line = rest.substr(0, rest.find('\0'));
      rest.remove_prefix(line.size() + 1);
      if (line.starts_with("160000 ")) out.emplace_back(line.substr(line.find('\t') + 1));
    }
    return out;
  }
  std::string index_bytes() { return read_file(repo / ".git" / "index"); }
  // Fills the index with `kEntries` and puts it in `form`.
  void make_index(const IndexForm& form) {
    fs::remove(repo / ".git" / "index");
    for (const auto& [mode, name] : entries()) add(mode, name);
    std::vector<std::string> setup = {"-C", repo.string()};
    setup.insert(setup.end(), form.setup.begin(), form.setup.end());
    git(setup);
  }
  static std::vector<std::pair<std::string, std::string>> entries() {
    // A name past 0xFFF bytes no longer fits the length field of the flags.
    std::string long_name;
    for (int i = 0; i < 30; ++i) long_name += std::string(150, static_cast<char>('a' + i % 26)) + "/";
    long_name += "deep";
    // Names a tree orders as the index does only because a directory sorts
    // as its name and a '/': "nested-not/x" before "nested-two", "zz.c"
    // before "zz/short" before "zz0".
    return {
        {"100644", "a.txt"},
        {"160000", "nested"},
        {"100644", "nested-not/x"},
        {"160000", "nested-two"},
        {"160000", "with\nnewline"},
        {"100755", "tool"},
        {"160000", long_name},
        {"120000", "zlink"},
        {"160000",
         "z\xFF"
         "bytes"},
        {"100644", "zz.c"},
        {"100644", "zz/short"},
        {"100644", "zz/sub/a"},
        {"100644", "zz0"},
    };
  }
  static std::vector<IndexForm> forms() {
    return {
        {"version 2", {"update-index", "--index-version", "2"}},
        {"version 3 with extended flags", {"update-index", "--index-version", "3", "--skip-worktree", "a.txt"}},
        {"version 4", {"update-index", "--index-version", "4"}},
        {"version 4 with extended flags", {"update-index", "--index-version", "4", "--skip-worktree", "zz/short"}},
        {"with a cache tree", {"write-tree"}},
    };
  }

  fs::path repo;
  std::string blob, commit;
};

TEST_F(GitWrittenIndex, ReadsTheGitlinksOfEveryVersion) {
  for (const IndexForm& form : forms()) {
    make_index(form);
    const auto read = gitlinks_in_index(index_bytes(), 20);
    ASSERT_TRUE(read) << form.name;
    EXPECT_EQ(*read, listed_by_git()) << form.name;
    EXPECT_EQ(read->size(), 5u) << form.name;
  }
}

TEST_F(GitWrittenIndex, WritesTheTreeGitWritesFromEveryVersion) {
  for (const IndexForm& form : forms()) {
    make_index(form);
    const auto read = index_entries(index_bytes(), 20);
    ASSERT_TRUE(read) << form.name;
    const auto tree = write_index_tree((repo / ".git").string(), *read);
    ASSERT_TRUE(tree && *tree) << form.name;
    EXPECT_EQ(**tree, trimmed(git({"-C", repo.string(), "write-tree"}))) << form.name;
  }
  git({"-C", repo.string(), "fsck", "--strict", "--no-dangling"});
}

// An index git could not make into a tree as it stands, or would make one of
// differently, is left to git, and nothing of it is written.
TEST_F(GitWrittenIndex, LeavesToGitWhatGitAddDoesNotLeave) {
  add("100644", "a.txt");
  const auto whole = index_entries(index_bytes(), 20);
  ASSERT_TRUE(whole && whole->size() == 1u);
  const IndexEntry file = whole->front();
  auto with = [&](auto change) {
    std::vector<IndexEntry> entries = {file};
    change(entries);
    return entries;
  };
  const std::vector<std::pair<std::string_view, std::vector<IndexEntry>>> cases = {
      {"one side of a conflict", with([](auto& e) { e[0].stage = 2; })},
      {"added with intent only", with([](auto& e) { e[0].intent_to_add = true; })},
      {"an unknown mode", with([](auto& e) { e[0].mode = 0100664; })},
      {"no object", with([](auto& e) { e[0].id = std::string(20, '\0'); })},
      {"an empty part", with([](auto& e) { e[0].path = "a//b"; })},
      {"a dot-dot part", with([](auto& e) { e[0].path = "a/../b"; })},
      {"out of order", with([&](auto& e) { e.insert(e.begin(), file), e[0].path = "b"; })},
      {"a file where a directory is", with([&](auto& e) { e.push_back(file), e[1].path = "a.txt/x"; })},
      {"a file where a later directory is", with([&](auto& e) {
         e[0].path = "a", e.push_back(file), e[1].path = "a-b", e.push_back(file), e[2].path = "a/c";
       })},
  };
  auto objects = [&] {
    std::size_t count = 0;
    for (const auto& file : fs::recursive_directory_iterator(repo / ".git" / "objects"))
      count += file.is_regular_file();
    return count;
  };
  const std::size_t before = objects();
  for (const auto& [name, entries] : cases) {
    const auto tree = write_index_tree((repo / ".git").string(), entries);
    ASSERT_TRUE(tree) << name;
    EXPECT_FALSE(*tree) << name;
  }
  EXPECT_EQ(objects(), before);
}

TEST_F(GitWrittenIndex, RefusesWhatItCannotReadWhole) {
  add("160000", "nested");
  add("100644", "a.txt");
  const std::string whole = index_bytes();
  ASSERT_TRUE(gitlinks_in_index(whole, 20));

  std::string other_version = whole;
  other_version[7] = 5;
  std::string more_entries = whole;
  more_entries[11] = 3;
  git({"-C", repo.string(), "update-index", "--split-index"});
  const std::string split = index_bytes();
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"cut short", whole.substr(0, whole.size() - 30)},
      {"no header", whole.substr(4)},
      {"another version", other_version},
      {"more entries than the file holds", more_entries},
      {"a split index", split},
      {"a longer object name", whole},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(gitlinks_in_index(bytes, name == "a longer object name" ? 32 : 20)) << name;
  }
}

}  // namespace
}  // namespace vesk::checkpoint::detail
