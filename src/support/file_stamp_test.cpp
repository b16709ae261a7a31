#include "support/file_stamp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files_test_util.hpp"

namespace vesk::support {
namespace {

namespace fs = std::filesystem;
using test::put;
using test::read_file;

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A clock `seconds` past the file's last change.
struct timespec after_change(const struct stat& st, long seconds) {
  return {st.st_ctim.tv_sec + seconds, st.st_ctim.tv_nsec};
}

void set_modification_time(const fs::path& path, const struct timespec& when) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A settled stamp holds while nothing wrote to the file, and no write gets
// past it: not one of the same size, not one whose modification time is set
// back, not a copy renamed over it with its times as they were.
TEST(FileStamp, HoldsOnlyWhileNothingWroteToTheFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, const struct stat& was)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const struct stat&) {}, true},
      {"a read", [](const fs::path& f, const struct stat&) { EXPECT_EQ(read_file(f), "a\n"); }, true},
      {"a write of the same size", [](const fs::path& f, const struct stat&) { put(f.parent_path(), "file", "b\n"); },
       false},
      {"a write, its modification time set back",
       [](const fs::path& f, const struct stat& was) {
         put(f.parent_path(), "file", "b\n");
         set_modification_time(f, was.st_mtim);
       },
       false},
      {"a copy renamed over it, its modification time as it was",
       [](const fs::path& f, const struct stat& was) {
         put(f.parent_path(), "copy", "a\n");
         set_modification_time(f.parent_path() / "copy", was.st_mtim);
         fs::rename(f.parent_path() / "copy", f);
       },
       false},
      {"a change of mode", [](const fs::path& f, const struct stat&) { fs::permissions(f, fs::perms::owner_read); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "file";
    put(dir.path(), "file", "a\n");
    const struct stat was = stat_of(file);
    const FileStamp stamp(was, after_change(was, FileStamp::kRacySeconds + 1));
    ASSERT_TRUE(stamp.tells());
    // Past the tick of a coarse clock: the stamp's time is what is
    // pretended, the file's must move.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(file, was);
    EXPECT_EQ(stamp.holds(file), c.holds);
    EXPECT_EQ(stamp.holds(stat_of(file)), c.holds);
  }
}

// Taken too soon after a change, a stamp tells nothing and never holds, even
// of the very stat data it was taken of: a write in the same tick of a
// coarse clock would have left them so. A modification time set ahead never
// settles; of nothing, a stamp tells nothing.
TEST(FileStamp, TellsNothingTooSoonAfterAChange) {
  test::TempDir dir;
  const fs::path file = dir.path() / "file";
  put(dir.path(), "file", "a\n");
  const struct stat st = stat_of(file);
  for (long seconds = 0; seconds <= FileStamp::kRacySeconds + 1; ++seconds) {
    const FileStamp stamp(st, after_change(st, seconds));
    const bool settled = seconds > FileStamp::kRacySeconds;
    EXPECT_EQ(stamp.tells(), settled) << seconds;
    EXPECT_EQ(stamp.holds(st), settled) << seconds;
  }

  set_modification_time(file, after_change(st, 3600));
  const struct stat ahead = stat_of(file);
  EXPECT_FALSE(FileStamp(ahead, after_change(ahead, 60)).tells());

  EXPECT_FALSE(FileStamp::of(dir.path() / "missing").tells());
  EXPECT_FALSE(FileStamp().holds(file));
  EXPECT_FALSE(FileStamp::of(file).tells());  // just changed
}

}  // namespace
}  // namespace vesk::support
