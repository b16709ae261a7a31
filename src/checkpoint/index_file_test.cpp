#include "checkpoint/index_file.hpp"
#include "checkpoint/index_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <fmt/format.h>

#include "checkpoint/test_store.hpp"
#include "support/hex.hpp"
#include "support/sha1.hpp"

namespace vesk::checkpoint::detail {
namespace {

using namespace testing;

// The index with its last twenty bytes made the checksum of the rest again.
std::string checksummed(std::string index) {
  const std::string hex = support::sha1_hex(std::string_view(index).substr(0, index.size() - 20));
  for (std::size_t i = 0; i < 20; ++i) {
    index[index.size() - 20 + i] =
        static_cast<char>(support::hex::digit_value(hex[2 * i]) << 4 | support::hex::digit_value(hex[2 * i + 1]));
  }
  return index;
}

// git run directly with what it printed, or none where it failed.
std::optional<std::string> git_output(std::vector<std::string> args,
                                      std::vector<std::pair<std::string, std::string>> env) {
  auto ran = git_run(std::move(args), std::move(env));
  if (!ran || !ran->status.success()) return std::nullopt;
  return ran->out.bytes;
}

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
      {"a file where a deeper directory is", with([&](auto& e) {
         e[0].path = "d/a", e.push_back(file), e[1].path = "d/a-b", e.push_back(file), e[2].path = "d/a/c/e";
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

TEST_F(GitWrittenIndex, RefusesWhatGitCouldReadAnotherWay) {
  add("100644", "a.txt");
  add("100644", "b.txt");
  const std::string whole = index_bytes();
  ASSERT_TRUE(index_entries(whole, 20));
  const std::size_t name_end = whole.find("a.txt") + 5;
  auto changed = [&](std::size_t at, char byte) {
    std::string bytes = whole;
    bytes[at] = byte;
    return bytes;
  };
  auto extended = [&](std::string_view extension) {
    std::string bytes = whole.substr(0, whole.size() - 20);
    bytes += extension;
    return checksummed(bytes + std::string(20, '\0'));
  };
  // Version 3, the first entry with a second set of flags, in its padding.
  auto with_entry_flags = [&](std::string_view flags) {
    std::string bytes = changed(7, 3);
    bytes[name_end - 7] = static_cast<char>(bytes[name_end - 7] | 0x40);
    bytes.insert(name_end - 5, flags);
    bytes.erase(name_end + 2, 2);
    return checksummed(bytes);
  };
  ASSERT_TRUE(index_entries(with_entry_flags(std::string_view("\x40\x00", 2)), 20));
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"a checksum that does not hold", changed(whole.size() - 1, static_cast<char>(whole.back() ^ 1))},
      {"a byte after a name", checksummed(changed(name_end, '.'))},
      {"a NUL inside a name", checksummed(changed(name_end - 2, '\0'))},
      {"an extension git must understand", extended(std::string("abcd\0\0\0\0", 8))},
      {"flags that give another length", checksummed(changed(name_end - 6, 6))},
      {"an entry flag git does not know", with_entry_flags(std::string_view("\x00\x01", 2))},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(index_entries(bytes, 20)) << name;
  // An extension git may skip is skipped, and a checksum of NULs is none.
  EXPECT_TRUE(index_entries(extended(std::string("Zyxw\0\0\0\1x", 9)), 20));
  std::string unchecked = whole;
  std::fill(unchecked.end() - 20, unchecked.end(), '\0');
  EXPECT_TRUE(index_entries(unchecked, 20));
}

// A session's index damaged where git still takes it. Its stat data matches
// the file, so `git add` keeps the entry as it is; the snapshot then holds
// what git reads from the index, or fails, and never names a missing object.
class DamagedSessionIndex : public StoreTest {
 protected:
  static constexpr std::string_view kName = "d2/f00011.txt";
  void SetUp() override {
    StoreTest::SetUp();
    write_file(work / "a.txt", "a\n");
    write_file(work / std::string(kName), "eleven\n");
    set_mtime(work / "a.txt", 1'600'000'000);
    set_mtime(work / std::string(kName), 1'600'000'000);
  }
  // The session's index changed by `damage`, with the checksum left as it
  // was or made again.
  void damage_index(const Checkpoints& handle, bool fresh_checksum,
                    const std::function<void(std::string&, std::size_t)>& damage) {
    std::string bytes = read_file(handle.index());
    const std::size_t name_at = bytes.find(std::string(kName) + '\0');
    ASSERT_NE(name_at, std::string::npos);
    damage(bytes, name_at);
    write_file(handle.index(), fresh_checksum ? checksummed(bytes) : bytes);
  }
  std::string listed(const std::string& commit) {
    return git({"--git-dir", store.string(), "ls-tree", "-r", "--name-only", "-z", commit});
  }
};

// Whether the checksum shows the damage or not, the snapshot never names the
// missing object: the index is started again and the snapshot holds the
// files as they are.
TEST_F(DamagedSessionIndex, AFlippedBitInAnObjectIdNeverReachesASnapshot) {
  for (const bool fresh_checksum : {false, true}) {
    // A store of its own: a new session's index starts from another's.
    store = home / "sessions" / (fresh_checksum ? "fresh" : "stale") / "checkpoints.git";
    auto handle = open_ok("s1");
    const auto first = handle.take("first");
    ASSERT_TRUE(first && *first) << (first ? "no commit" : first.error().message());
    damage_index(handle, fresh_checksum,
                 [](std::string& bytes, std::size_t name_at) { bytes[name_at - 2 - 20 + 7] ^= 4; });
    const auto taken = handle.take("second");
    ASSERT_TRUE(taken && *taken) << "checksum made again: " << fresh_checksum << ": "
                                 << (taken ? "no commit" : taken.error().message());
    const auto tree_of = [&](const std::string& commit) {
      return git({"--git-dir", store.string(), "rev-parse", commit + "^{tree}"});
    };
    EXPECT_EQ(tree_of(**taken), tree_of(**first)) << "checksum made again: " << fresh_checksum;
    // And the next snapshot of the session is sound too.
    const auto third = handle.take("third");
    ASSERT_TRUE(third && *third) << "checksum made again: " << fresh_checksum;
    EXPECT_EQ(tree_of(**third), tree_of(**first)) << "checksum made again: " << fresh_checksum;
  }
}

TEST_F(DamagedSessionIndex, ADamagedByteAfterANameKeepsTheName) {
  for (const bool fresh_checksum : {false, true}) {
    // A store of its own: a new session's index starts from another's.
    store = home / "sessions" / (fresh_checksum ? "fresh" : "stale") / "checkpoints.git";
    auto handle = open_ok("s1");
    const auto first = handle.take("first");
    ASSERT_TRUE(first && *first);
    damage_index(handle, fresh_checksum,
                 [](std::string& bytes, std::size_t name_at) { bytes[name_at + kName.size()] = '.'; });
    const auto second = handle.take("second");
    ASSERT_TRUE(second && *second) << "checksum made again: " << fresh_checksum;
    EXPECT_EQ(listed(**second), listed(**first)) << "checksum made again: " << fresh_checksum;
    EXPECT_EQ(listed(**second), std::string("a.txt\0d2/f00011.txt\0", 20));
  }
}

// An entry of a mode git never writes, whose stat data and executable bit
// still match the file: git keeps such a mode as it is and writes it into
// the tree, which `git fsck` then calls a bad file mode. No snapshot holds
// one; the file is there with the mode `git add` gives it.
TEST_F(DamagedSessionIndex, AModeGitNeverWritesNeverReachesASnapshot) {
  const struct {
    std::uint32_t mode;
    bool executable;
    std::string_view listed;
  } cases[] = {
      {0100444, false, "100644"},
      {0100645, true, "100755"},
      {0100600, false, "100644"},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{:06o}", c.mode);
    SCOPED_TRACE(name);
    store = home / "sessions" / name / "checkpoints.git";
    const fs::path file = work / std::string(kName);
    fs::permissions(file, fs::perms::owner_exec, c.executable ? fs::perm_options::add : fs::perm_options::remove);
    set_mtime(file, 1'600'000'000);
    auto handle = open_ok("s1");
    ASSERT_TRUE(handle.take("first"));
    damage_index(handle, true, [&](std::string& bytes, std::size_t name_at) {
      // The mode is the seventh word of the entry, whose name follows 62 bytes in.
      const std::size_t mode_at = name_at - 62 + 24;
      for (int i = 0; i < 4; ++i) bytes[mode_at + i] = static_cast<char>(c.mode >> (24 - 8 * i));
    });
    ASSERT_EQ(git({"--git-dir", store.string(), "--work-tree", work.string(), "ls-files", "-s", std::string(kName)},
                  {{"GIT_INDEX_FILE", handle.index()}})
                  .substr(0, 6),
              name)
        << "git takes the damaged index";
    const auto taken = handle.take("second");
    ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
    auto checked = git_run({"--git-dir", store.string(), "fsck", "--strict", "--no-dangling"});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->err.bytes.find("badFilemode"), std::string::npos) << checked->err.bytes;
    EXPECT_TRUE(checked->status.success()) << checked->err.bytes;
    EXPECT_EQ(git({"--git-dir", store.string(), "ls-tree", **taken, std::string(kName)}).substr(0, 6), c.listed);
    // And the session's index holds a mode git writes from then on.
    EXPECT_EQ(git({"--git-dir", store.string(), "--work-tree", work.string(), "ls-files", "-s", std::string(kName)},
                  {{"GIT_INDEX_FILE", handle.index()}})
                  .substr(0, 6),
              c.listed);
  }
}

// Indexes git wrote, each damaged in many ways, read by git and by the
// reader: whatever the reader takes, git takes and lists alike, and a tree
// written from it is the one git writes.
class MutatedIndex : public GitWrittenIndex {
 protected:
  // "<mode> <object> <stage>\t<path>" a line, as `git ls-files --stage` gives them.
  static std::string listing_of(const std::vector<IndexEntry>& entries) {
    std::string out;
    for (const IndexEntry& entry : entries) {
      out += fmt::format("{:06o} {} {}\t{}", entry.mode, support::hex::encode(entry.id), entry.stage, entry.path);
      out += '\0';
    }
    return out;
  }
  static std::string mutated(const std::string& index, std::mt19937& random) {
    std::string bytes = index;
    const std::size_t body = bytes.size() - 20;
    const std::size_t at = std::uniform_int_distribution<std::size_t>(12, body - 1)(random);
    const auto byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
      case 0:
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << std::uniform_int_distribution<int>(0, 7)(random)));
        break;
      case 1:
        bytes[at] = byte;
        break;
      case 2:
        bytes[at] = bytes[at] == '\0' ? '.' : '\0';
        break;
      case 3:
        bytes.erase(at, 1);
        break;
      default:
        bytes.insert(at, 1, byte);
        break;
    }
    // Mostly as a writer that got it wrong would leave it, checksum and all.
    return std::uniform_int_distribution<int>(0, 7)(random) == 0 ? bytes : checksummed(bytes);
  }
};

TEST_F(MutatedIndex, WhatTheReaderTakesGitReadsAlike) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 24; ++i) files.emplace_back("100644", fmt::format("d{}/f{:03}.txt", i % 3, i));
  files.emplace_back("160000", "nested");
  files.emplace_back("100755", "tool");
  const std::vector<IndexForm> forms = {
      {"version 2", {"update-index", "--index-version", "2"}},
      {"version 3", {"update-index", "--index-version", "3", "--skip-worktree", "tool"}},
      {"version 4", {"update-index", "--index-version", "4"}},
      {"version 4 in blocks",
       {"-c", "index.threads=3", "-c", "index.recordEndOfIndexEntries=true", "-c", "index.recordOffsetTable=true",
        "update-index", "--index-version", "4"}},
      {"with a cache tree", {"write-tree"}},
  };
  const fs::path mutated_index = root / "mutated-index";
  const std::vector<std::pair<std::string, std::string>> env = {{"GIT_INDEX_FILE", mutated_index.string()}};
  std::mt19937 random(55);
  int read = 0, trees = 0;
  for (const IndexForm& form : forms) {
    fs::remove(repo / ".git" / "index");
    for (const auto& [mode, name] : files) add(mode, name);
    std::vector<std::string> setup = {"-C", repo.string()};
    setup.insert(setup.end(), form.setup.begin(), form.setup.end());
    git(setup);
    const std::string index = index_bytes();
    ASSERT_TRUE(index_entries(index, 20)) << form.name;
    if (form.name == "version 4 in blocks") {
      ASSERT_NE(index.find("IEOT"), std::string::npos);
    }
    for (int round = 0; round < 60; ++round) {
      const std::string bytes = mutated(index, random);
      const auto entries = index_entries(bytes, 20);
      if (!entries) continue;
      ++read;
      write_file(mutated_index, bytes);
      const auto listed = git_output({"-C", repo.string(), "ls-files", "--stage", "-z"}, env);
      ASSERT_TRUE(listed) << form.name << " round " << round;
      ASSERT_EQ(listing_of(*entries), *listed) << form.name << " round " << round;
      // git writes a tree from the cache tree where that still names one,
      // whatever the entries say now.
      if (form.name == "with a cache tree") continue;
      const auto ours = write_index_tree((repo / ".git").string(), *entries);
      ASSERT_TRUE(ours) << ours.error().message();
      if (!*ours) continue;
      ++trees;
      const auto theirs = git_output({"-C", repo.string(), "write-tree"}, env);
      ASSERT_TRUE(theirs) << form.name << " round " << round;
      EXPECT_EQ(**ours, trimmed(*theirs)) << form.name << " round " << round;
    }
  }
  // Enough of the damage leaves an index the reader takes for the comparison to mean something.
  EXPECT_GT(read, 30);
  EXPECT_GT(trees, 10);
}

}  // namespace
}  // namespace vesk::checkpoint::detail
