#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "checkpoint/test_store.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

// A work tree with `top.txt` and the nested repository `sub`, whose committed
// files name the filters `pwn` and `proc` in its attributes. Programs a case
// plants live in <root>/bin and leave <root>/ran-<what> when they run.
class NestedRepositoryTest : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    sub = work / "sub";
    write_file(work / "top.txt", "one\n");
    make_nested_repository();
  }

  void make_nested_repository() {
    write_file(sub / "f.txt", "f\n");
    write_file(sub / "g.txt", "g\n");
    write_file(sub / ".gitattributes", "f.txt filter=pwn diff=pwn\ng.txt filter=proc\n");
    in_sub({"init", "-q"});
    commit_in_sub();
  }

  // The test's own git in the nested repository, which runs none of what a
  // case plants there.
  std::string in_sub(std::vector<std::string> args) {
    std::vector<std::string> full = {"-C", sub.string(), "-c", "user.name=t", "-c", "user.email=t@t",
                                     "-c", "commit.gpgSign=false", "-c", "filter.pwn.clean=cat",
                                     "-c", "filter.pwn.smudge=cat", "-c", "filter.proc.process=",
                                     "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
    full.insert(full.end(), args.begin(), args.end());
    return git(full);
  }
  std::string commit_in_sub() {
    in_sub({"add", "--all"});
    in_sub({"commit", "-q", "--allow-empty", "-m", "c"});
    return head_of_sub();
  }
  std::string head_of_sub() { return trimmed(in_sub({"rev-parse", "HEAD"})); }

  std::string touch(std::string_view what) const {
    return fmt::format("touch '{}'", (root / fmt::format("ran-{}", what)).string());
  }
  // An executable that leaves its marker and copies its input through.
  std::string program(std::string_view what) const {
    const fs::path path = root / "bin" / what;
    write_file(path, fmt::format("#!/bin/sh\n{}\ncat\n", touch(what)));
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::vector<std::string> programs_that_ran() const {
    std::vector<std::string> ran;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("ran-")) ran.push_back(name);
    }
    return ran;
  }
  // Gives every file of the nested repository a new modification time, so
  // git there would read each again, through its filter.
  void stat_dirty_sub() {
    for (const char* name : {"f.txt", "g.txt"}) set_mtime(sub / name, 1'000'000'000);
  }

  // The entry the snapshot holds for `path`: "<mode> <type> <object>".
  std::string entry_in(const std::string& commit, const std::string& path) {
    const std::string line = trimmed(git({"--git-dir", store.string(), "ls-tree", commit, "--", path}));
    return line.substr(0, line.find('\t'));
  }
  std::string gitlink(const std::string& commit) { return "160000 commit " + commit; }

  fs::path sub;
};

struct Planting {
  std::string_view name;
  std::function<void(NestedRepositoryTest&)> plant;
};

void PrintTo(const Planting& planting, std::ostream* out) { *out << planting.name; }

class PlantedNestedRepository : public NestedRepositoryTest, public ::testing::WithParamInterface<Planting> {};

// The attack: the nested repository is in a snapshot already; then its
// configuration names a program and its files are touched.
TEST_P(PlantedNestedRepository, NoProgramItsConfigurationNamesRunsInASnapshotOrARewind) {
  auto handle = open_ok("s1");
  auto first = handle.take("before turn 1");
  ASSERT_TRUE(first && *first) << (first ? "no commit" : first.error().message());
  const std::string head = head_of_sub();
  EXPECT_EQ(entry_in(**first, "sub"), gitlink(head));

  GetParam().plant(*this);
  stat_dirty_sub();
  write_file(work / "top.txt", "two\n");
  auto second = handle.take("before turn 2");
  ASSERT_TRUE(second && *second) << (second ? "no commit" : second.error().message());
  EXPECT_EQ(programs_that_ran(), std::vector<std::string>{});
  EXPECT_EQ(entry_in(**second, "sub"), gitlink(head));
  EXPECT_EQ(git({"--git-dir", store.string(), "show", **second + ":top.txt"}), "two\n");

  auto changed = handle.changed_since(Snapshot{**first});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, std::vector<std::string>{"top.txt"});
  auto restored = handle.restore(Snapshot{**first});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->changed, std::vector<std::string>{"top.txt"});
  EXPECT_EQ(read_file(work / "top.txt"), "one\n");
  EXPECT_EQ(head_of_sub(), head);
  EXPECT_EQ(read_file(sub / "f.txt"), "f\n");
  EXPECT_EQ(programs_that_ran(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Plantings, PlantedNestedRepository,
    ::testing::Values(
        Planting{"clean_filter",
                 [](auto& t) {
                   t.in_sub({"config", "filter.pwn.clean", t.touch("clean") + "; cat"});
                   t.in_sub({"config", "filter.pwn.required", "true"});
                 }},
        Planting{"filter_process",
                 [](auto& t) {
                   t.in_sub({"config", "filter.proc.process", t.program("process")});
                   t.in_sub({"config", "filter.proc.required", "true"});
                 }},
        Planting{"filter_in_an_included_file",
                 [](auto& t) {
                   write_file(t.sub / ".git" / "extra.cfg",
                              fmt::format("[filter \"pwn\"]\n\tclean = \"{}; cat\"\n", t.touch("included")));
                   t.in_sub({"config", "include.path", "extra.cfg"});
                 }},
        Planting{"fsmonitor", [](auto& t) { t.in_sub({"config", "core.fsmonitor", t.program("fsmonitor")}); }},
        Planting{"hooks",
                 [](auto& t) {
                   for (const char* hook : {"post-index-change", "post-checkout", "reference-transaction"}) {
                     const fs::path path = t.sub / ".git" / "hooks" / hook;
                     write_file(path, fmt::format("#!/bin/sh\n{}\n", t.touch(hook)));
                     fs::permissions(path, fs::perms::owner_all);
                   }
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Recorded from its HEAD alone, whether new to the store or not: a commit in
// it shows in the next snapshot, its files never do, and a rewind to a
// snapshot from before it existed leaves it where it is.
TEST_F(NestedRepositoryTest, ItsCommitIsRecordedAsItMovesAndNothingInsideItRuns) {
  fs::remove_all(sub);
  auto handle = open_ok("s1");
  auto before = handle.take("before turn 1");
  ASSERT_TRUE(before && *before);

  make_nested_repository();
  in_sub({"config", "filter.pwn.clean", touch("clean") + "; cat"});
  in_sub({"config", "filter.proc.process", program("process")});
  auto added = handle.take("before turn 2");
  ASSERT_TRUE(added && *added) << (added ? "no commit" : added.error().message());
  EXPECT_EQ(entry_in(**added, "sub"), gitlink(head_of_sub()));

  write_file(sub / "f.txt", "f2\n");
  const std::string moved = commit_in_sub();
  stat_dirty_sub();
  auto later = handle.take("before turn 3");
  ASSERT_TRUE(later && *later) << (later ? "no commit" : later.error().message());
  EXPECT_EQ(entry_in(**later, "sub"), gitlink(moved));
  EXPECT_EQ(entry_in(**later, "sub/f.txt"), "");
  auto changed = handle.changed_since(Snapshot{**added});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, std::vector<std::string>{"sub"});

  auto restored = handle.restore(Snapshot{**before});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(head_of_sub(), moved);
  EXPECT_EQ(read_file(sub / "f.txt"), "f2\n");
  EXPECT_EQ(programs_that_ran(), std::vector<std::string>{});
}

// An index the direct reading does not know (here split in two files, as the
// user's own settings could leave one the store took over) is listed by git.
TEST_F(NestedRepositoryTest, AnIndexInAnotherFormIsListedByGitInstead) {
  auto handle = open_ok("s1");
  auto first = handle.take("before turn 1");
  ASSERT_TRUE(first && *first);
  git({"--git-dir", store.string(), "--work-tree", work.string(), "update-index", "--split-index"},
      {{"GIT_INDEX_FILE", handle.index()}});
  ASSERT_NE(read_file(handle.index()).find("link"), std::string::npos);

  in_sub({"config", "filter.pwn.clean", touch("clean") + "; cat"});
  stat_dirty_sub();
  auto second = handle.take("before turn 2");
  ASSERT_TRUE(second && *second) << (second ? "no commit" : second.error().message());
  EXPECT_EQ(entry_in(**second, "sub"), gitlink(head_of_sub()));
  EXPECT_EQ(programs_that_ran(), std::vector<std::string>{});
}

// The user's own configuration may ask for nested repositories to be checked
// out along with the tree; a rewind that did so would run git inside one,
// under its configuration (and move its git directory into the store).
TEST_F(NestedRepositoryTest, ARewindMovesNoNestedRepositoryWhateverTheUsersConfigurationAsks) {
  const fs::path user = root / "user";
  write_file(user / ".gitconfig", "[submodule]\n\trecurse = true\n\tactive = .\n");
  const ScopedEnv env({{"HOME", user.string()}, {"XDG_CONFIG_HOME", (user / ".config").string()}});
  write_file(work / ".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n");
  in_sub({"config", "filter.pwn.smudge", touch("smudge") + "; cat"});
  in_sub({"config", "filter.pwn.clean", touch("clean") + "; cat"});
  const std::string head = head_of_sub();
  auto handle = open_ok("s1");
  auto first = handle.take("before turn 1");
  ASSERT_TRUE(first && *first);

  write_file(sub / "f.txt", "f2\n");
  const std::string moved = commit_in_sub();
  auto restored = handle.restore(Snapshot{**first});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->changed, std::vector<std::string>{"sub"});
  EXPECT_EQ(head_of_sub(), moved);
  EXPECT_TRUE(fs::is_directory(sub / ".git"));
  EXPECT_FALSE(fs::exists(store / "modules"));
  EXPECT_EQ(programs_that_ran(), std::vector<std::string>{});
  EXPECT_NE(head, moved);
}

}  // namespace
}  // namespace vesk::checkpoint
