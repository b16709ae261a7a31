#include "sandbox/left_locks.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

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
      const bool named = left.size() == 1 && left.front().find("config.lock: Permission denied") != std::string::npos &&
                         left.front().find("remove it with `rm -f -- '" + lock.string() + "'`") != std::string::npos;
      ::_exit(named && fs::exists(lock) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  EXPECT_TRUE(remove_left_locks({*seen}).empty());
  EXPECT_FALSE(fs::exists(lock));
}

// Whatever a command made at a lock's name goes, as what it is: a link
// without what it leads to, a directory with what it holds but not what a
// link inside leads to.
TEST(LeftLocks, ALockOfAnyKindIsRemovedWithoutFollowingIt) {
  test_support::TempDir dir("vesk-left-locks");
  const fs::path target = dir.path() / "target";
  fs::create_directories(target);
  std::ofstream(target / "keep") << "kept";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a link to a directory", [&](const fs::path& p) { fs::create_directory_symlink(target, p); }},
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(target / "keep", p); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "nowhere", p); }},
      {"a directory holding a link",
       [&](const fs::path& p) {
         fs::create_directories(p / "sub");
         std::ofstream(p / "sub/file") << "x";
         fs::create_directory_symlink(target, p / "sub/out");
       }},
      {"a fifo", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    const fs::path lock = dir.path() / "config.lock";
    c.make(lock);
    const auto seen = seen_lock(lock);
    ASSERT_TRUE(seen) << c.name;
    EXPECT_TRUE(remove_left_locks({*seen}).empty()) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << c.name;
    EXPECT_TRUE(fs::exists(target / "keep")) << c.name;
  }
}

}  // namespace
}  // namespace vesk::sandbox
