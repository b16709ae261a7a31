#include "sandbox/left_locks.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

// A lock nobody holds goes; one that cannot go is named with why, so that the
// sweep never fails unseen.
TEST(LeftLocks, ALockThatCannotBeRemovedIsNamed) {
  test_support::TempDir dir("vesk-left-locks");
  const fs::path lock = dir.path() / "config.lock";
  std::ofstream(lock) << "";
  const auto seen = seen_lock(lock);
  ASSERT_TRUE(seen);

  if (::geteuid() == 0) {
    // As another user in a directory that is not theirs, the unlink is refused.
    ::chmod(dir.path().c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const auto left = remove_left_locks({*seen});
      const bool named = left.size() == 1 && left.front().find("config.lock: Permission denied") != std::string::npos;
      ::_exit(named && fs::exists(lock) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  EXPECT_TRUE(remove_left_locks({*seen}).empty());
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace vesk::sandbox
