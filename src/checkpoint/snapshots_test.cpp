#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "checkpoint/test_store.hpp"
#include "checkpoint/unchanged_index.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

std::string tree_of(const fs::path& store, const std::string& commit) {
  return trimmed(git({"--git-dir", store.string(), "rev-parse", commit + "^{tree}"}));
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(StoreTest, RoundTripRestoresAwkwardNamesExactly) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"plain.txt", "plain\n"},
      {"with space.txt", "space\n"},
      {"new\nline.txt", "newline\n"},
      {"\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9.txt", "unicode\n"},
      {" lead and trail ", "spaces\n"},
      {"not-utf8-\xFF.bin", "bytes\n"},
      {"dir/nested \"quoted\" file", "nested\n"},
  };
  for (const auto& [name, contents] : files) write_file(work / name, contents);
  fs::create_symlink("plain.txt", work / "link");
  auto handle = open_ok("s1");
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  const Snapshot snapshot{**taken};

  write_file(work / "with space.txt", "changed\n");
  fs::remove(work / files[3].first);
  fs::rename(work / "plain.txt", work / "moved plain.txt");
  write_file(work / "added\nname", "new\n");
  write_file(work / "not-utf8-\xFF.bin", "other bytes\n");
  fs::remove(work / "link");
  fs::create_symlink("elsewhere", work / "link");

  const std::vector<std::string> expected = sorted({"with space.txt", files[3].first, "plain.txt",
                                                    "moved plain.txt", "added\nname",
                                                    "not-utf8-\xFF.bin", "link"});
  auto changed = handle.changed_since(snapshot);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(sorted(*changed), expected);

  auto restored = handle.restore(snapshot);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->changed, *changed);
  ASSERT_TRUE(restored->undo);
  for (const auto& [name, contents] : files) EXPECT_EQ(read_file(work / name), contents) << name;
  EXPECT_FALSE(fs::exists(work / "moved plain.txt"));
  EXPECT_FALSE(fs::exists(work / "added\nname"));
  EXPECT_EQ(fs::read_symlink(work / "link"), "plain.txt");

  auto after = handle.changed_since(snapshot);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto undo_diff = handle.changed_since(Snapshot{*restored->undo});
  ASSERT_TRUE(undo_diff);
  EXPECT_EQ(*undo_diff, restored->changed);

  // The undo snapshot reverses the restore.
  auto undone = handle.restore(Snapshot{*restored->undo});
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(read_file(work / "with space.txt"), "changed\n");
  EXPECT_EQ(read_file(work / "added\nname"), "new\n");
}

TEST_F(StoreTest, RestoreGivesBackTheBytesWhateverTheAttributesAsk) {
  write_file(work / ".gitattributes", "* text=auto eol=lf\n*.dat filter=absent ident\n");
  write_file(work / "crlf.txt", "one\r\ntwo\r\n");
  write_file(work / "id.dat", "$Id$\n");
  auto handle = open_ok("s1");
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  write_file(work / "crlf.txt", "gone\n");
  write_file(work / "id.dat", "gone\n");
  auto restored = handle.restore(Snapshot{**taken});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(read_file(work / "crlf.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(read_file(work / "id.dat"), "$Id$\n");
}

TEST_F(StoreTest, UnchangedTreeStillGivesASnapshotUnderTheOwnersRefs) {
  write_file(work / "a.txt", "a");
  auto handle = open_ok("my session");
  auto first = handle.take("before turn 1");
  auto second = handle.take("before turn 2");
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(tree_of(store, **first), tree_of(store, **second));
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "log", "-1", "--format=%an <%ae>|%P|%s", **second})),
            "vesk <vesk@localhost>||before turn 2");
  const auto listed = refs();
  EXPECT_NE(std::find(listed.begin(), listed.end(), "refs/vesk/snapshots/my-session/" + **first),
            listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "refs/vesk/snapshots/my-session/" + **second),
            listed.end());
}

// A git in front of the real one that notes each call's arguments in `log`.
void log_gits(const fs::path& bin, const fs::path& log) {
  write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec " + trimmed(git({"--exec-path"})) +
                              "/git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
}

// A snapshot's tree, commit and ref are written while the tool call runs; a
// git started for any of them could still be running when the model has
// answered, and the session's end would wait for it.
TEST_F(StoreTest, ASnapshotRunsGitOnlyToStage) {
  write_file(work / "a.txt", "a");
  write_file(work / "dir" / "sub" / "b.txt", "b");
  auto handle = open_ok("s1");
  const fs::path bin = root / "bin", log = root / "git.log";
  log_gits(bin, log);
  const ScopedEnv path({{"PATH", bin.string() + ":" + ::getenv("PATH")}});
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken);
  const std::string ran = read_file(log);
  EXPECT_NE(ran.find(" add "), std::string::npos) << ran;
  for (const char* step : {" write-tree", " commit-tree", " update-ref"}) {
    EXPECT_EQ(ran.find(step), std::string::npos) << ran;
  }
  EXPECT_EQ(git({"--git-dir", store.string(), "ls-tree", "-r", "--name-only", **taken}), "a.txt\ndir/sub/b.txt\n");
  git({"--git-dir", store.string(), "fsck", "--strict", "--no-dangling"});
}

// Files staged a while ago, so that their stat data was noted well before
// the index was written, and git would trust it.
void write_aged(const fs::path& path, std::string_view contents) {
  write_file(path, contents);
  set_mtime(path, ::time(nullptr) - 60);
}

// Once a snapshot has staged the tree, a tree that reads as the index noted
// it is taken again with no `git add`; each way a file can change since is
// still found, though the change keeps its size and old times.
TEST_F(StoreTest, AStagingOfAnUnchangedTreeStartsNoAddAndStillFindsEveryChange) {
  for (const char* name : {"same.txt", "mode.sh", "link.txt", "gone.txt", "kept.txt"}) {
    write_aged(work / name, std::string("content of ") + name);
  }
  auto handle = open_ok("s1");
  auto first = handle.take("before turn 1");
  ASSERT_TRUE(first && *first);

  const fs::path log = root / "git.log";
  log_gits(root / "bin", log);
  const ScopedEnv path({{"PATH", (root / "bin").string() + ":" + ::getenv("PATH")}});
  auto again = handle.take("before turn 2");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(read_file(log).find(" add "), std::string::npos) << read_file(log);
  EXPECT_EQ(tree_of(store, **again), tree_of(store, **first));

  struct Change {
    std::string file;
    std::function<void()> make;
    std::string listed;  // what ls-tree says of the file afterwards; empty: not there
  };
  const Change changes[] = {
      {"same.txt",  // the same size, its old times put back
       [&] {
         // Only the change time tells; git reads it in whole seconds.
         const std::time_t staged = ::time(nullptr);
         while (::time(nullptr) == staged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
         write_file(work / "same.txt", "CONTENT OF same.txt");
         set_mtime(work / "same.txt", ::time(nullptr) - 60);
       },
       "100644 blob " + trimmed(git({"hash-object", "--stdin"}, {}, "CONTENT OF same.txt"))},
      {"mode.sh", [&] { fs::permissions(work / "mode.sh", fs::perms::owner_exec, fs::perm_options::add); },
       "100755 blob " + trimmed(git({"hash-object", "--stdin"}, {}, "content of mode.sh"))},
      {"link.txt",
       [&] {
         fs::remove(work / "link.txt");
         fs::create_symlink("kept.txt", work / "link.txt");
       },
       "120000 blob " + trimmed(git({"hash-object", "--stdin"}, {}, "kept.txt"))},
      {"gone.txt", [&] { fs::remove(work / "gone.txt"); }, ""},
  };
  for (const Change& change : changes) {
    change.make();
    std::ofstream(log, std::ios::trunc).close();
    auto taken = handle.take("after a change");
    ASSERT_TRUE(taken && *taken) << change.file;
    EXPECT_NE(read_file(log).find(" add "), std::string::npos) << change.file;
    const std::string listed = trimmed(git({"--git-dir", store.string(), "ls-tree", **taken, change.file}));
    EXPECT_EQ(listed.substr(0, listed.find('\t')), change.listed) << change.file;
  }
}

TEST_F(StoreTest, RestoreOfAnUnchangedTreeTakesNoUndo) {
  write_file(work / "a.txt", "a");
  auto handle = open_ok("s1");
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken);
  const auto refs_before = refs();
  auto restored = handle.restore(Snapshot{**taken});
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->changed.empty());
  EXPECT_FALSE(restored->undo);
  EXPECT_EQ(refs(), refs_before);
}

TEST_F(StoreTest, RestoreRemovesNewFilesButLeavesIgnoredOnes) {
  write_file(work / ".gitignore", "*.log\nbuild/\n");
  write_file(work / "a.txt", "a");
  auto handle = open_ok("s1");
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken);
  write_file(work / "new.txt", "new");
  write_file(work / "run.log", "log");
  write_file(work / "build" / "out.o", "obj");
  auto restored = handle.restore(Snapshot{**taken});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->changed, std::vector<std::string>{"new.txt"});
  EXPECT_FALSE(fs::exists(work / "new.txt"));
  EXPECT_EQ(read_file(work / "run.log"), "log");
  EXPECT_EQ(read_file(work / "build" / "out.o"), "obj");
}

TEST_F(StoreTest, BadSnapshotIdsFailAsDiffBeforeTheWorkTreeIsTouched) {
  write_file(work / "a.txt", "a");
  auto handle = open_ok("s1");
  ASSERT_TRUE(handle.take("before turn 1"));
  write_file(work / "a.txt", "changed");
  for (const std::string id : {"0123456789abcdef0123456789abcdef01234567", "--output=/tmp/x", "HEAD", ""}) {
    SCOPED_TRACE(id);
    auto restored = handle.restore(Snapshot{id});
    ASSERT_FALSE(restored);
    ASSERT_EQ(restored.error().kind(), CheckpointErrorKind::Command);
    EXPECT_EQ(std::get<CheckpointError::Command>(restored.error().value).command, "diff");
    EXPECT_EQ(read_file(work / "a.txt"), "changed");
  }
}

// One object of the snapshot is damaged (a zero-length file, as a full disk
// or a kill leaves it): the restore fails before it touches any file.
TEST_F(StoreTest, RestoreFromADamagedSnapshotLeavesTheTreeAsItWas) {
  write_file(work / "a.txt", "a");
  write_file(work / "b.txt", "b");
  auto handle = open_ok("s1");
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken);
  write_file(work / "a.txt", "changed a");
  write_file(work / "b.txt", "changed b");
  write_file(work / "c.txt", "new");
  const std::string blob = trimmed(git({"--git-dir", store.string(), "rev-parse", **taken + ":b.txt"}));
  const fs::path object = store / "objects" / blob.substr(0, 2) / blob.substr(2);
  ASSERT_TRUE(fs::exists(object));
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  fs::resize_file(object, 0);

  auto restored = handle.restore(Snapshot{**taken});
  ASSERT_FALSE(restored);
  EXPECT_EQ(read_file(work / "a.txt"), "changed a");
  EXPECT_EQ(read_file(work / "b.txt"), "changed b");
  EXPECT_EQ(read_file(work / "c.txt"), "new");
}

// A git killed while it held this owner's index lock leaves the lock behind;
// it is ours, no git of ours runs, and the next snapshot goes ahead.
TEST_F(StoreTest, AStaleIndexLockOfTheOwnerIsRecovered) {
  write_file(work / "a.txt", "a");
  auto handle = open_ok("s1");
  ASSERT_TRUE(handle.take("before turn 1"));
  write_file(handle.index() + ".lock", "");
  write_file(work / "a.txt", "b");
  auto taken = handle.take("before turn 2");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken);
}

// The tree git itself writes of the work tree from a new index: what every
// snapshot must hold, whatever the owner's index went through.
std::string fresh_tree(const fs::path& store, const fs::path& work, const fs::path& scratch_index) {
  const std::vector<std::pair<std::string, std::string>> env{{"GIT_INDEX_FILE", scratch_index.string()}};
  const std::vector<std::string> at{"--git-dir", store.string(), "--work-tree", work.string()};
  std::vector<std::string> add = at;
  add.insert(add.end(), {"add", "--all", "--ignore-errors", "--", "."});
  support::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), add.begin(), add.end());
  spec.env_set = env;
  (void)support::run(spec, {}, {});  // fails on the paths git refuses, as meant
  std::vector<std::string> write = at;
  write.push_back("write-tree");
  return trimmed(git(write, env));
}

// A damaged index of the owner's (cut off by a full disk or a crash, or with
// a byte changed) is dropped and staged afresh: this snapshot and every later
// one hold the tree.
TEST_F(StoreTest, ADamagedIndexIsDroppedAndStagedAgain) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"cut to 100 bytes", [](const fs::path& index) { fs::resize_file(index, 100); }},
      {"cut to 10 bytes", [](const fs::path& index) { fs::resize_file(index, 10); }},
      {"emptied", [](const fs::path& index) { fs::resize_file(index, 0); }},
      {"a name's byte changed",
       [](const fs::path& index) {
         std::string bytes = read_file(index);
         bytes[bytes.find("f07.txt") + 1] = 'g';
         write_file(index, bytes);
       }},
  };
  for (int i = 0; i < 20; ++i) write_file(work / "d" / fmt::format("f{:02}.txt", i), fmt::format("{}\n", i));
  auto handle = open_ok("s1");
  auto other = open_ok("s2");
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(handle.take("before"));
    damage(handle.index());
    write_file(work / "d" / "f03.txt", name);
    for (int turn = 0; turn < 2; ++turn) {
      auto taken = handle.take("after");
      ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
      EXPECT_EQ(tree_of(store, **taken), fresh_tree(store, work, root / "scratch-index"));
      fs::remove(root / "scratch-index");
    }
  }
}

// Names git cannot hold in any repository are left out, as git leaves them
// out; the rest of the tree is still snapshotted.
TEST_F(StoreTest, PathsGitRefusesAreLeftOutOfTheSnapshot) {
  write_file(work / "kept.txt", "kept\n");
  auto handle = open_ok("s1");
  ASSERT_TRUE(handle.take("before turn 1"));
  for (const char* refused : {".GIT/hooks/post-checkout", "d/.Git/config", "git~1/y", "sp/.git /z"}) {
    write_file(work / refused, "x\n");
  }
  fs::create_symlink("kept.txt", work / ".gitmodules");
  write_file(work / "new.txt", "new\n");
  auto taken = handle.take("before turn 2");
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  EXPECT_EQ(git({"--git-dir", store.string(), "ls-tree", "-r", "--name-only", **taken}), "kept.txt\nnew.txt\n");
  // What git refuses for other reasons still fails the snapshot.
  write_file(work / "locked.txt", "secret\n");
  fs::permissions(work / "locked.txt", fs::perms::none);
  if (::access((work / "locked.txt").c_str(), R_OK) != 0) {
    EXPECT_FALSE(handle.take("before turn 3"));
  }
}

// Files come and go while git stages the tree (another session's tools, a
// build): git gives up when a file it listed is gone before it reads it, and
// staging goes again. Here the first staging's git sees `gone.txt` vanish.
TEST_F(StoreTest, AFileVanishingWhileStagingDoesNotCostTheSnapshot) {
  write_file(work / "kept.txt", "kept\n");
  write_file(work / "gone.txt", "gone\n");
  auto handle = open_ok("s1");
  const fs::path bin = root / "bin", log = root / "git.log";
  // The script reads best a line of it to a line here.
  // clang-format off
  write_file(bin / "git", "#!/bin/sh\n"
                          "case \" $* \" in *\" add \"*) echo add >> '" + log.string() + "'\n"
                          "  if [ -e '" + (work / "gone.txt").string() + "' ]; then\n"
                          "    rm '" + (work / "gone.txt").string() + "'\n"
                          "    echo \"fatal: unable to stat 'gone.txt': No such file or directory\" >&2; exit 128\n"
                          "  fi;;\n"
                          "esac\n"
                          "exec " + trimmed(git({"--exec-path"})) + "/git \"$@\"\n");
  // clang-format on
  fs::permissions(bin / "git", fs::perms::owner_all);
  const ScopedEnv path({{"PATH", bin.string() + ":" + ::getenv("PATH")}});
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  EXPECT_EQ(git({"--git-dir", store.string(), "ls-tree", "-r", "--name-only", **taken}), "kept.txt\n");
  EXPECT_EQ(read_file(log), "add\nadd\n");
}

// The size limit holds at every snapshot, not only when the store is made:
// a file too large (or a sparse one of a large length), made anew or one the
// index holds already grown, fails the snapshot before git reads it, and the
// store does not grow.
TEST_F(StoreTest, TheSizeLimitHoldsAtEverySnapshot) {
  write_file(work / "a.txt", "a\n");
  CheckpointSettings settings;
  settings.max_tree_mb = 1;
  auto handle = open_ok("s1", settings);
  ASSERT_TRUE(handle.take("before turn 1"));
  const auto objects = [&] { return trimmed(git({"--git-dir", store.string(), "count-objects"})); };
  for (const std::string name : {"big.bin", "a.txt"}) {
    const std::string before = objects();
    for (const std::uint64_t size : {std::uint64_t{2} << 20, std::uint64_t{5} << 30}) {
      SCOPED_TRACE(name + " of " + std::to_string(size));
      { std::ofstream out(work / name, std::ios::binary | std::ios::trunc); }
      fs::resize_file(work / name, size);
      auto taken = handle.take("before");
      auto warmed = handle.warm();
      ASSERT_FALSE(taken);
      ASSERT_FALSE(warmed);
      for (const CheckpointError& error : {taken.error(), warmed.error()}) {
        ASSERT_EQ(error.kind(), CheckpointErrorKind::TooLarge) << error.message();
        EXPECT_EQ(std::get<CheckpointError::TooLarge>(error.value).megabytes, size >> 20);
      }
      EXPECT_EQ(objects(), before);
    }
    fs::remove(work / "big.bin");
    write_file(work / "a.txt", "a\n");
    auto taken = handle.take("after");
    ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  }
}

}  // namespace
}  // namespace vesk::checkpoint
