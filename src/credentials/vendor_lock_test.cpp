/*
 * Tests lock_vendor and MutationLock in a temporary directory: creating and dropping the lock
 * file, the two-second wait, stale takeover past sixty seconds, lock files dated in the future,
 * re-entrance, and a released holder leaving a successor's file alone. Ages are faked by moving a
 * file's timestamps back, and kQuick shortens the wait to 200 ms where only failure matters. Two
 * tests fork eight processes against one lock: one counts increments to catch lost updates, and
 * the other logs begin and end lines around each hold to catch overlap while planted stale files
 * keep being taken over.
 */
#include "credentials/vendor_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "credentials/test_env.hpp"

namespace vesk::credentials {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// Both access and modification times become now minus age, and a negative age dates the file in
// the future; the lock judges age by the modification time.
void set_age(const fs::path& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The file holds one byte, so a zero-size lock file found later must have been created anew.
void touch(const fs::path& path) { std::ofstream(path).put('x'); }

constexpr LockTiming kQuick{.stale_after = 60s, .wait_limit = 200ms, .pause = 10ms};

TEST(VendorLock, CreatesAnEmptyPrivateFileAndRemovesItOnDrop) {
  TempDir tmp;
  const fs::path file = tmp.path() / "auth.codex.lock";
  {
    auto lock = lock_vendor(tmp.abs(), "codex");
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(lock->path(), file.string());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lock writes nothing into its file; only its existence and identity matter.
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST(VendorLock, AFreshLockFileMakesContendersWaitTwoSecondsAndFail) {
  TempDir tmp;
  const fs::path file = tmp.path() / "auth.zozi.lock";
  touch(file);
  set_age(file, 55s);  // still under 60 s when the 2 s wait ends
  const auto start = std::chrono::steady_clock::now();
  auto lock = lock_vendor(tmp.abs(), "zozi");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock);
  // The message reports the configured wait_limit, 2000 ms by default, not the time actually
  // waited.
  EXPECT_EQ(lock.error().message(), fmt::format("another vesk process is holding {} (waited 2000ms)", file.string()));
  // The bounds leave room for scheduling delay around the 2 s limit.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(fs::exists(file));
}

TEST(VendorLock, ALockFileOlderThanSixtySecondsIsTakenOver) {
  TempDir tmp;
  const fs::path file = tmp.path() / "auth.zozi.lock";
  touch(file);
  // 61 s is strictly older than the 60 s stale age, so the first attempt breaks the file and
  // retries without a pause.
  set_age(file, 61s);
  const auto start = std::chrono::steady_clock::now();
  auto lock = lock_vendor(tmp.abs(), "zozi");
  ASSERT_TRUE(lock);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // our own new file, not the old one
}

TEST(VendorLock, ALockFileFromTheFutureIsNeverStale) {
  TempDir tmp;
  const fs::path file = tmp.path() / "auth.zozi.lock";
  touch(file);
  // A future modification time gives no age, so the file is never stale and the 200 ms wait runs
  // out.
  set_age(file, -3600s);
  EXPECT_FALSE(lock_vendor(tmp.abs(), "zozi", kQuick));
}

TEST(VendorLock, IsNotReentrant) {
  TempDir tmp;
  auto first = lock_vendor(tmp.abs(), "codex", kQuick);
  ASSERT_TRUE(first);
  // Asking again from the same thread fails with Locked after the wait; it does not deadlock.
  auto second = lock_vendor(tmp.abs(), "codex", kQuick);
  ASSERT_FALSE(second);
  EXPECT_TRUE(std::holds_alternative<AuthFileError::Locked>(second.error().value));
}

TEST(VendorLock, ReleaseLeavesASuccessorsLockAlone) {
  TempDir tmp;
  const fs::path file = tmp.path() / "auth.codex.lock";
  auto slow = lock_vendor(tmp.abs(), "codex");
  ASSERT_TRUE(slow);
  // The slow holder's lock went stale and another process took it over.
  set_age(file, 61s);
  // The successor breaks the aged file and creates its own, which has a new inode.
  auto successor = lock_vendor(tmp.abs(), "codex");
  ASSERT_TRUE(successor);
  { auto released = std::move(*slow); }
  EXPECT_TRUE(fs::exists(file));
  // The successor's lock is still live, so a third contender times out.
  auto third = lock_vendor(tmp.abs(), "codex", kQuick);
  EXPECT_FALSE(third);
}

TEST(VendorLock, AWaitingThreadGetsInSoonAfterRelease) {
  TempDir tmp;
  // The lock sits in an optional so the other thread can release it with reset.
  auto held = std::make_optional(*lock_vendor(tmp.abs(), "codex"));
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    held.reset();
  });
  // Polling every 10 ms, this attempt gets in soon after the release at about 300 ms, well within
  // the 2 s limit.
  auto lock = lock_vendor(tmp.abs(), "codex");
  releaser.join();
  EXPECT_TRUE(lock);
}

TEST(VendorLock, RefusesVendorNamesThatAreNotPlainWords) {
  TempDir tmp;
  // An empty name, path separators, uppercase, and a leading dash are all refused before any file
  // is made.
  for (std::string_view bad : {"", "../x", "Codex", "a/b", "-x"}) {
    auto lock = lock_vendor(tmp.abs(), bad, kQuick);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(std::holds_alternative<AuthFileError::InvalidVendor>(lock.error().value)) << bad;
  }
}

// Each child takes the lock 50 times and increments a counter file under it;
// a lost update would show as a total below 400.
TEST(VendorLock, EightProcessesIncrementingUnderTheLockLoseNothing) {
  TempDir tmp;
  const fs::path counter = tmp.path() / "counter";
  std::ofstream(counter) << 0;
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int done = 0;
      while (done < 50) {
        auto lock = lock_vendor(tmp.abs(), "codex");
        if (!lock) continue;  // waited out its 2 s behind the others: try again
        long value = 0;
        std::ifstream(counter) >> value;
        // This read-modify-write is not atomic; only the lock keeps two children from reading the
        // same value, and with eight children at 50 each, the total is 400.
        std::ofstream(counter, std::ios::trunc) << value + 1;
        ++done;
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  long total = 0;
  std::ifstream(counter) >> total;
  EXPECT_EQ(total, 400);
  // Every lock was dropped, so no lock file is left behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "auth.codex.lock"));
}

// Holders that crashed leave stale lock files behind while the others
// contend, so several contenders race to take each one over. Every holder
// writes a begin and an end line under the lock: any line between a holder's
// two that is not its own shows two holders at once.
TEST(VendorLock, TakingOverStaleLocksKeepsOneHolderAtATime) {
  TempDir tmp;
  const fs::path file = tmp.path() / "auth.codex.lock";
  const fs::path log = tmp.path() / "holders";
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // O_APPEND makes each write land at the current end, so lines from different processes do
      // not overwrite one another.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      auto note = [&](char what) {
        const std::string line = fmt::format("{} {}\n", what, ::getpid());
        // A short write ends the child with status 2, which fails the exit check in the parent.
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
      };
      int done = 0;
      for (int round = 0; done < 40; ++round) {
        // Every third round plants an aged file only where none exists; O_EXCL keeps it from
        // replacing a live lock.
        if (round % 3 == 0) {
          // A holder that crashed a minute ago.
          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (fd >= 0) {
            timespec old[2];
            ::clock_gettime(CLOCK_REALTIME, &old[0]);
            old[0].tv_sec -= 61;
            old[1] = old[0];
            ::futimens(fd, old);
            ::close(fd);
          }
          // Planting does not count toward the 40 holds.
          continue;
        }
        auto lock = lock_vendor(tmp.abs(), "codex");
        if (!lock) continue;
        note('b');
        // The brief hold gives another holder time to slip in, if the lock allowed it.
        std::this_thread::sleep_for(200us);
        note('e');
        ++done;
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(log);
  std::string line;
  std::string holder;
  int spans = 0;
  int overlaps = 0;
  // A begin line while a holder is recorded, or an end line from another process, counts as an
  // overlap.
  while (std::getline(in, line)) {
    if (line[0] == 'b') {
      if (!holder.empty()) ++overlaps;
      holder = line.substr(2);
    } else {
      if (holder != line.substr(2)) ++overlaps;
      holder.clear();
      ++spans;
    }
  }
  EXPECT_EQ(overlaps, 0);
  // Eight children with 40 holds each give 320 begin and end pairs.
  EXPECT_EQ(spans, 8 * 40);
}

}  // namespace
}  // namespace vesk::credentials
