// A restore moves only the files that differ and never writes over one that
// someone changed after its undo snapshot; a restore or roll-back whose git
// was stopped part way is put back whole, but for what someone changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "checkpoint/test_store.hpp"
#include "tests/support/git_stand_in.hpp"
#include "tests/support/test_unprivileged.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A snapshot, then a turn that changes, deletes, makes and rewrites a file;
// `untouched.txt` the turn leaves as it is.
class CheckedRestoreTest : public StoreTest {
 protected:
  std::string turn(Checkpoints& handle) {
    write_file(work / "changed.txt", "old\n");
    write_file(work / "deleted.txt", "kept before\n");
    write_file(work / "both.txt", "original\n");
    write_file(work / "untouched.txt", "as it was\n");
    auto taken = handle.take("before the turn");
    EXPECT_TRUE(taken && *taken);
    write_file(work / "changed.txt", "new\n");
    fs::remove(work / "deleted.txt");
    write_file(work / "made.txt", "made\n");
    write_file(work / "both.txt", "original\nchanged\n");
    return taken && *taken ? **taken : std::string();
  }
};

// Another session writes between the undo snapshot and the move: what it
// wrote stays and is named; every other file of the turn goes back.
TEST_F(CheckedRestoreTest, AFileChangedAfterTheUndoSnapshotIsLeftAsItIs) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> meanwhile;
    std::vector<std::string> left_alone;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  };
  const std::vector<Case> cases = {
      {"appended to a file the turn changed",
       [](const fs::path& w) { std::ofstream(w / "changed.txt", std::ios::app) << "theirs\n"; },
       {"changed.txt"},
       {{"changed.txt", "new\ntheirs\n"}, {"deleted.txt", "kept before\n"}, {"made.txt", std::nullopt}}},
      {"made a file the turn deleted",
       [](const fs::path& w) { write_file(w / "deleted.txt", "theirs\n"); },
       {"deleted.txt"},
       {{"changed.txt", "old\n"}, {"deleted.txt", "theirs\n"}, {"made.txt", std::nullopt}}},
      {"edited a file the turn made",
       [](const fs::path& w) { write_file(w / "made.txt", "made, then theirs\n"); },
       {"made.txt"},
       {{"changed.txt", "old\n"}, {"deleted.txt", "kept before\n"}, {"made.txt", "made, then theirs\n"}}},
      // Not among the files to put back: never looked at, never written.
      {"appended to a file the turn left alone",
       [](const fs::path& w) { std::ofstream(w / "untouched.txt", std::ios::app) << "theirs\n"; },
       {},
       {{"changed.txt", "old\n"}, {"untouched.txt", "as it was\ntheirs\n"}, {"made.txt", std::nullopt}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work);
    CheckpointSettings settings;
    settings.on_restore_step = [&](std::string_view step) {
      if (step == "undo taken") c.meanwhile(work);
    };
    auto handle = open_ok("s" + std::to_string(n++), settings);
    const std::string snapshot = turn(handle);
    auto restored = handle.restore(Snapshot{snapshot});
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->left_alone, c.left_alone);
    for (const auto& path : c.left_alone) EXPECT_THAT(restored->changed, Not(Contains(path)));
    for (const auto& [path, contents] : c.expected) {
      if (contents)
        EXPECT_EQ(read_file(work / path), *contents) << path;
      else
        EXPECT_FALSE(fs::exists(work / path)) << path;
    }
    handle.settle_restore();
    // What was left is in no snapshot but the files: a later snapshot has it.
    auto changed = handle.changed_since(Snapshot{snapshot});
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, c.left_alone.empty() ? std::vector<std::string>{"untouched.txt"} : c.left_alone);
  }
}

// What the ignore rules keep out of every snapshot is the person's alone: a
// restore that puts a file where a directory now stands, or where an ignored
// file stands there or above, leaves that path as it is and names it (git
// would remove the ignored files without a word); one that only empties a
// directory leaves the ignored files in it.
TEST_F(StoreTest, ARestoreKeepsTheIgnoredFilesInItsWay) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> turn;
    std::function<void(const fs::path&)> person;
    std::vector<std::string> changed;
    std::vector<std::string> in_the_way;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  };
  const auto make_directory = [](const fs::path& w) {
    fs::remove(w / "cfg");
    write_file(w / "cfg" / "settings.toml", "made by the turn\n");
  };
  const std::vector<Case> cases = {
      {"a file the turn made a directory, then the person wrote an ignored file in it",
       make_directory,
       [](const fs::path& w) { write_file(w / "cfg" / "local.env", "KEY=mine\n"); },
       {"cfg/settings.toml"},
       {"cfg"},
       {{"cfg/local.env", "KEY=mine\n"}, {"cfg/settings.toml", std::nullopt}, {"kept.txt", "kept\n"}}},
      {"the same, the ignored file deeper down",
       make_directory,
       [](const fs::path& w) { write_file(w / "cfg" / "deep" / "er" / "local.env", "KEY=mine\n"); },
       {"cfg/settings.toml"},
       {"cfg"},
       {{"cfg/deep/er/local.env", "KEY=mine\n"}, {"cfg/settings.toml", std::nullopt}}},
      {"a file the turn removed, then the person wrote an ignored file of that name",
       [](const fs::path& w) { fs::remove(w / "old.env"); },
       [](const fs::path& w) { write_file(w / "old.env", "KEY=mine\n"); },
       {},
       {"old.env"},
       {{"old.env", "KEY=mine\n"}}},
      {"a directory the turn removed, then the person wrote an ignored file of that name",
       [](const fs::path& w) { fs::remove_all(w / "conf.env"); },
       [](const fs::path& w) { write_file(w / "conf.env", "KEY=mine\n"); },
       {},
       {"conf.env/settings.toml"},
       {{"conf.env", "KEY=mine\n"}}},
      {"a directory the turn made, with an ignored file the person wrote in it",
       [](const fs::path& w) { write_file(w / "made" / "code.txt", "made by the turn\n"); },
       [](const fs::path& w) { write_file(w / "made" / "local.env", "KEY=mine\n"); },
       {"made/code.txt"},
       {},
       {{"made/local.env", "KEY=mine\n"}, {"made/code.txt", std::nullopt}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    write_file(work / "cfg", "a file\n");
    write_file(work / "kept.txt", "kept\n");
    // Tracked before the ignore rule came: the snapshot holds them.
    write_file(work / "old.env", "KEY=old\n");
    write_file(work / "conf.env" / "settings.toml", "in a directory\n");
    auto handle = open_ok("s" + std::to_string(n++));
    ASSERT_TRUE(handle.take("before the rule"));
    write_file(work / ".gitignore", "*.env\n");
    auto snapshot = handle.take("before the turn");
    ASSERT_TRUE(snapshot && *snapshot);
    c.turn(work);
    ASSERT_TRUE(handle.take("after the turn"));
    c.person(work);
    auto restored = handle.restore(Snapshot{**snapshot});
    ASSERT_TRUE(restored) << restored.error().message();
    handle.settle_restore();
    EXPECT_EQ(restored->changed, c.changed);
    // Named for what holds them, not as changed by someone.
    EXPECT_EQ(restored->ignored_in_the_way, c.in_the_way);
    EXPECT_TRUE(restored->left_alone.empty());
    EXPECT_TRUE(restored->not_put_back.empty());
    for (const auto& [path, contents] : c.expected) {
      if (contents)
        EXPECT_EQ(read_file(work / path), *contents) << path;
      else
        EXPECT_FALSE(fs::exists(work / path)) << path;
    }
  }
}

// The same of a roll-back: a restore made `cfg` a directory again and was
// never recorded (its process killed), and the person wrote an ignored file
// in it before the next opening put the tree back.
TEST_F(StoreTest, ARollBackKeepsTheIgnoredFilesInItsWay) {
  write_file(work / ".gitignore", "*.env\n");
  write_file(work / "cfg" / "settings.toml", "a directory\n");
  std::string snapshot;
  {
    auto handle = open_ok("s1");
    auto taken = handle.take("before the turn");
    ASSERT_TRUE(taken && *taken);
    snapshot = **taken;
    fs::remove_all(work / "cfg");
    write_file(work / "cfg", "made a file by the turn\n");
    ASSERT_TRUE(handle.restore(Snapshot{snapshot}));  // never settled: killed here
  }
  write_file(work / "cfg" / "local.env", "KEY=mine\n");
  auto reopened = open_ok("s1");
  auto found = reopened.unfinished_restore();
  ASSERT_TRUE(found && *found);
  auto rolled = reopened.roll_back(**found);
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(rolled->left_alone, std::vector<std::string>{"cfg"});
  EXPECT_EQ(read_file(work / "cfg" / "local.env"), "KEY=mine\n");
  EXPECT_FALSE(fs::exists(work / "cfg" / "settings.toml"));
  EXPECT_FALSE(fs::exists(store / "restoring" / "s1"));
}

// The restore's git is stopped part way (killed, or out of room on the disk)
// after it removed one file and wrote the first bytes of two others; putting
// them back fails the same way. The next opening puts every file back as the
// turn left it, torn and removed ones included, and leaves only the one the
// person wrote since.
TEST_F(CheckedRestoreTest, FilesTornByItsOwnGitArePutBackUnderASecondFailure) {
  const std::vector<std::pair<std::string, std::string>> stops = {
      {"killed", "kill -9 $$"},
      {"disk full", "echo \"error: unable to write file: No space left on device\" >&2; exit 128"},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    const std::string owner = name == "killed" ? "killed" : "full";
    fs::remove_all(work);
    fs::create_directories(work);
    std::string snapshot;
    {
      auto handle = open_ok(owner);
      snapshot = turn(handle);
      const fs::path w = work;
      // The restore's git tears files on its way to the snapshot; the
      // roll-back's on its way back.
      const std::string tear =
          "case \" $* \" in *\" read-tree -m -u \"*)\n"
          "  if mkdir '" +
          (root / (owner + ".first")).string() +
          "' 2>/dev/null; then\n"
          "    rm -f '" +
          (w / "both.txt").string() +
          "'\n"
          "    : > '" +
          (w / "changed.txt").string() +
          "'\n"
          "    printf 'kept' > '" +
          (w / "deleted.txt").string() +
          "'\n"
          "  else\n"
          "    printf 'ne' > '" +
          (w / "changed.txt").string() +
          "'\n"
          "  fi\n  " +
          stop + ";;\nesac";
      const test_support::GitStandIn stand_in(root / ("bin-" + owner), tear);
      auto restored = handle.restore(Snapshot{snapshot});
      ASSERT_FALSE(restored);
      EXPECT_THAT(restored.error().message(), HasSubstr("in neither state"));
    }
    ASSERT_TRUE(fs::exists(store / "restoring" / owner));
    EXPECT_FALSE(fs::exists(work / "both.txt"));
    EXPECT_EQ(read_file(work / "changed.txt"), "ne");
    // The person writes a file of the turn meanwhile.
    write_file(work / "made.txt", "mine\n");

    auto reopened = open_ok(owner);
    auto found = reopened.unfinished_restore();
    ASSERT_TRUE(found && *found) << (found ? "none found" : found.error().message());
    auto rolled = reopened.roll_back(**found);
    ASSERT_TRUE(rolled) << rolled.error().message();
    EXPECT_EQ(rolled->left_alone, std::vector<std::string>{"made.txt"});
    EXPECT_EQ(read_file(work / "both.txt"), "original\nchanged\n");
    EXPECT_EQ(read_file(work / "changed.txt"), "new\n");
    EXPECT_FALSE(fs::exists(work / "deleted.txt"));
    EXPECT_EQ(read_file(work / "made.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(store / "restoring" / owner));
  }
}

// git's move only warns when it cannot remove a file (a directory the person
// closed to writing) and still succeeds: the restore looks at what it left,
// names each file that is not as the snapshot has it, and counts only the
// others as put back. Run as an ordinary user, since root removes anything.
TEST(RestoreUnprivileged, AFileTheMoveCouldNotRemoveIsNamedAndNotCountedAsPutBack) {
  support::testing::run_unprivileged([] {
    const fs::path root = fs::path(::getenv("TMPDIR")) / "restore";
    const fs::path work = root / "work";
    fs::create_directories(work);
    // git reads the global configuration under HOME; root's is closed to us.
    const ScopedEnv env({{"HOME", (root / "home").string()}});
    auto opened = Checkpoints::open(abs(root / "store.git"), {}, "s1", abs(work), {});
    ASSERT_TRUE(opened) << opened.error().message();
    write_file(work / "kept.txt", "before\n");
    auto snapshot = opened->take("before the turn");
    ASSERT_TRUE(snapshot && *snapshot);
    write_file(work / "kept.txt", "after\n");
    write_file(work / "sub" / "new.txt", "made by the turn\n");
    write_file(work / "top.txt", "made by the turn\n");
    ASSERT_EQ(::chmod((work / "sub").c_str(), 0555), 0);

    auto restored = opened->restore(Snapshot{**snapshot});
    ::chmod((work / "sub").c_str(), 0755);
    ASSERT_TRUE(restored) << restored.error().message();
    opened->settle_restore();
    EXPECT_EQ(restored->not_put_back, std::vector<std::string>{"sub/new.txt"});
    EXPECT_EQ(restored->changed, (std::vector<std::string>{"kept.txt", "top.txt"}));
    EXPECT_TRUE(restored->left_alone.empty());
    EXPECT_EQ(read_file(work / "kept.txt"), "before\n");
    EXPECT_FALSE(fs::exists(work / "top.txt"));
    EXPECT_TRUE(fs::exists(work / "sub" / "new.txt"));
    // The file that stayed is in no snapshot's past but the work tree's: the
    // next look finds it as it is.
    auto changed = opened->changed_since(Snapshot{**snapshot});
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, std::vector<std::string>{"sub/new.txt"});
  });
}

}  // namespace
}  // namespace vesk::checkpoint
