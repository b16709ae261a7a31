/*
 * Checks gitlinks_in_index against index files that git itself writes. The fixture makes a
 * repository, a blob and a commit, stages entries through `update-index --index-info`, and
 * compares the reader's answer with the gitlink paths that `ls-files --stage` prints. One test
 * rebuilds the same entries in each index form; the other feeds damaged or unsupported bytes and
 * expects no answer.
 */
#include "checkpoint/index_gitlinks.hpp"

#include <gtest/gtest.h>

#include "checkpoint/test_store.hpp"

namespace vesk::checkpoint::detail {
namespace {

using namespace testing;

// An index written by git itself, holding files and gitlinks with names that
// stretch each part of the format, read back against git's own listing.
class GitWrittenIndex : public StoreTest {
 protected:
  // The commit is of the tree mktree makes from empty input; commit-tree is given an author and
  // committer through the environment so it needs no configured identity.
  void SetUp() override {
    StoreTest::SetUp();
    repo = root / "repo";
    git({"init", "-q", repo.string()});
    blob = trimmed(git({"-C", repo.string(), "hash-object", "-w", "--stdin"}, {}, "x\n"));
    commit = trimmed(git({"-C", repo.string(), "commit-tree", trimmed(git({"-C", repo.string(), "mktree"}, {}, "")),
                          "-m", "c"},
                         {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
                          {"GIT_COMMITTER_EMAIL", "t@t"}}));
  }
  // Gitlinks point at the commit and every other mode at the blob; the -z record ends in a NUL, so
  // a name holding a newline stages as written.
  void add(const std::string& mode, const std::string& name) {
    const std::string object = mode == "160000" ? commit : blob;
    git({"-C", repo.string(), "update-index", "--add", "-z", "--index-info"}, {},
        mode + " " + object + "\t" + name + std::string(1, '\0'));
  }
  // The -z listing separates records with NUL, and a record's path follows its tab, so only
  // records whose mode is 160000 are kept.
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

  fs::path repo;
  std::string blob, commit;
};

struct IndexForm {
  std::string_view name;
  std::vector<std::string> setup;  // git arguments run in the repository after the entries are in
};

TEST_F(GitWrittenIndex, ReadsTheGitlinksOfEveryVersion) {
  // A name past 0xFFF bytes no longer fits the length field of the flags.
  std::string long_name;
  // Thirty parts of 150 letters and a slash, plus "deep": 30 × 151 + 4 = 4534 bytes, past the 4095
  // the flags can hold.
  for (int i = 0; i < 30; ++i) long_name += std::string(150, static_cast<char>('a' + i % 26)) + "/";
  long_name += "deep";
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"100644", "a.txt"},          {"160000", "nested"},          {"100644", "nested-not/x"},
      {"160000", "nested-two"},     {"160000", "with\nnewline"},   {"100755", "tool"},
      {"160000", long_name},        {"120000", "zlink"},           {"160000", "z\xFF" "bytes"},
      {"100644", "zz/short"},
  };
  const std::vector<IndexForm> forms = {
      {"version 2", {"update-index", "--index-version", "2"}},
      {"version 3 with extended flags", {"update-index", "--index-version", "3", "--skip-worktree", "a.txt"}},
      {"version 4", {"update-index", "--index-version", "4"}},
      {"version 4 with extended flags", {"update-index", "--index-version", "4", "--skip-worktree", "zz/short"}},
      {"with a cache tree", {"write-tree"}},
  };
  for (const IndexForm& form : forms) {
    // Each form starts from an empty index, so the setup of one form does not carry into the next.
    fs::remove(repo / ".git" / "index");
    for (const auto& [mode, name] : entries) add(mode, name);
    std::vector<std::string> setup = {"-C", repo.string()};
    setup.insert(setup.end(), form.setup.begin(), form.setup.end());
    git(setup);
    const auto read = gitlinks_in_index(index_bytes(), 20);
    ASSERT_TRUE(read) << form.name;
    EXPECT_EQ(*read, listed_by_git()) << form.name;
    // Five of the ten entries have mode 160000.
    EXPECT_EQ(read->size(), 5u) << form.name;
  }
}

TEST_F(GitWrittenIndex, RefusesWhatItCannotReadWhole) {
  add("160000", "nested");
  add("100644", "a.txt");
  const std::string whole = index_bytes();
  ASSERT_TRUE(gitlinks_in_index(whole, 20));

  std::string other_version = whole;
  // Byte 7 is the low byte of the version field, making it 5.
  other_version[7] = 5;
  std::string more_entries = whole;
  // Byte 11 is the low byte of the entry count, claiming three entries where two were written.
  more_entries[11] = 3;
  // The split index is read after `whole` was copied, so the other cases still hold the plain
  // file.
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
    // A 32-byte object name makes the reader's fixed entry part longer than the 20-byte entries
    // git wrote.
    EXPECT_FALSE(gitlinks_in_index(bytes, name == "a longer object name" ? 32 : 20)) << name;
  }
}

}  // namespace
}  // namespace vesk::checkpoint::detail
