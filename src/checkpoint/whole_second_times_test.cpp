// A work tree on a file system that keeps times in whole seconds: a file
// rewritten with the same size within the second it was staged in reads with
// the very stat data the index noted, and only its bytes tell. Staging must
// then leave the look to git, as git does within the index's own second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "checkpoint/test_store.hpp"
#include "checkpoint/unchanged_index.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

// A program run for the fixture: what it said when it failed, or nothing.
std::optional<std::string> failure_of(std::vector<std::string> argv) {
  support::ProcessSpec spec;
  spec.argv = std::move(argv);
  auto ran = support::run(spec, {}, {});
  if (!ran) return ran.error().message;
  if (!ran->status.success()) return trimmed(ran->err.bytes + ran->out.bytes);
  return std::nullopt;
}

struct timespec modified(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

struct timespec changed(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ctim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The work tree on an ext4 image made with 128-byte inodes, which have no room
// for nanoseconds, loop-mounted for the test; the store stays in the
// temporary directory beside it. Skipped where nothing may be mounted.
class WholeSecondWorkTree : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    const fs::path image = root / "whole-seconds.img";
    mount_point = root / "whole-seconds";
    fs::create_directories(mount_point);
    if (auto failed = failure_of({"truncate", "-s", "32M", image.string()})) GTEST_SKIP() << *failed;
    if (auto failed = failure_of({"mkfs.ext4", "-q", "-F", "-I", "128", "-O", "^has_journal", image.string()})) {
      GTEST_SKIP() << "cannot make an ext4 image with 128-byte inodes: " << *failed;
    }
    if (auto failed = failure_of({"mount", "-o", "loop", image.string(), mount_point.string()})) {
      GTEST_SKIP() << "cannot loop-mount an image here (mounting needs root and a loop device): " << *failed;
    }
    mounted = true;
    work = mount_point / "work";
    fs::create_directories(work);
    write_file(work / "probe", "");
    if (modified(work / "probe").tv_nsec != 0) GTEST_SKIP() << "the image keeps times finer than whole seconds";
    fs::remove(work / "probe");
  }
  void TearDown() override {
    if (!mounted) return;
    // A lazy unmount where a process still has a file open there.
    if (failure_of({"umount", mount_point.string()})) failure_of({"umount", "-l", mount_point.string()});
  }

  fs::path mount_point;
  bool mounted = false;
};

// Waits for the start of the next second of the clock.
void wait_for_next_second() {
  const std::time_t now = ::time(nullptr);
  while (::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string blob_in(const fs::path& store, const std::string& commit, const std::string& path) {
  return git({"--git-dir", store.string(), "cat-file", "blob", commit + ":" + path});
}

// Turn 1 writes a file, turn 2 rewrites it with the same size, turn 3 runs
// a command that changes nothing, all within one second: the snapshot before
// turn 3 holds what turn 2 wrote, and rewinding to it puts that back.
TEST_F(WholeSecondWorkTree, ASnapshotHoldsAFileRewrittenWithinTheSecondItWasStaged) {
  auto handle = open_ok("s1");
  std::string before_turn_3;
  bool within_one_second = false;
  // A loaded machine may cross into the next second halfway; the scenario
  // shows the fault only when it does not.
  for (int attempt = 0; attempt < 5 && !within_one_second; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string name = "notes" + std::to_string(attempt) + ".txt";
    const fs::path file = work / name;
    wait_for_next_second();
    auto turn_1 = handle.take("before turn 1");
    ASSERT_TRUE(turn_1 && *turn_1);
    write_file(file, "written by turn 1\n");
    const struct timespec first_written = modified(file), first_changed = changed(file);
    auto turn_2 = handle.take("before turn 2");
    ASSERT_TRUE(turn_2 && *turn_2);
    const struct timespec staged = modified(handle.index());
    write_file(file, "written by turn 2\n");
    auto turn_3 = handle.take("before turn 3");
    ASSERT_TRUE(turn_3 && *turn_3);
    EXPECT_EQ(blob_in(store, **turn_2, name), "written by turn 1\n");
    EXPECT_EQ(blob_in(store, **turn_3, name), "written by turn 2\n");
    within_one_second = same_time(modified(file), first_written) && same_time(changed(file), first_changed) &&
                        staged.tv_sec == first_written.tv_sec;
    before_turn_3 = **turn_3;
    if (within_one_second) {
      write_file(file, "written by turn 4\n");
      auto restored = handle.restore(Snapshot{before_turn_3});
      ASSERT_TRUE(restored) << restored.error().message();
      handle.settle_restore();
      EXPECT_EQ(read_file(file), "written by turn 2\n");
    }
  }
  if (!within_one_second) GTEST_SKIP() << "no attempt fitted its three turns into one second";
}

// The shortcut's own rule, on any file system: an entry is trusted only when
// its time, at the precision it shows, lies wholly before the index's. A time
// of no nanoseconds comes from a file system that keeps whole seconds, one of
// whole microseconds from one that keeps microseconds.
TEST_F(StoreTest, TheShortcutTrustsAnEntryOnlyWhenItsTimeLiesWhollyBeforeTheIndexWasWritten) {
  struct Case {
    std::string name;
    long file_nanoseconds;
    std::time_t index_seconds_later;
    long index_nanoseconds;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"whole seconds, index later in the same second", 0, 0, 500'000'000, false},
      {"whole seconds, index at the next second", 0, 1, 0, true},
      {"microseconds, index within the same microsecond", 123'456'000, 0, 123'456'500, false},
      {"microseconds, index a microsecond later", 123'456'000, 0, 123'457'000, true},
      {"nanoseconds, index at the same time", 123'456'789, 0, 123'456'789, false},
      {"nanoseconds, index a nanosecond later", 123'456'789, 0, 123'456'790, true},
  };
  const fs::path repository = root / "repository.git";
  git({"init", "-q", "--bare", repository.string()});
  const std::time_t second = ::time(nullptr) - 100;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = root / ("tree" + std::to_string(n));
    const fs::path index = root / ("index" + std::to_string(n++));
    write_file(tree / "file.txt", "contents\n");
    const struct timespec file_times[2] = {{second, c.file_nanoseconds}, {second, c.file_nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "file.txt").c_str(), file_times, 0), 0);
    git({"--git-dir", repository.string(), "--work-tree", tree.string(), "add", "-A"},
        {{"GIT_INDEX_FILE", index.string()}});
    const struct timespec index_times[2] = {{second + c.index_seconds_later, c.index_nanoseconds},
                                            {second + c.index_seconds_later, c.index_nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), index_times, 0), 0);
    EXPECT_EQ(detail::index_matches_work_tree(index.string(), tree.string()), c.trusted);
  }
}

}  // namespace
}  // namespace vesk::checkpoint
