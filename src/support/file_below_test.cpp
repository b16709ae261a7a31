#include "support/file_below.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files_test_util.hpp"

namespace vesk::support {
namespace below_test {

namespace fs = std::filesystem;

using test::TempDir;

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t lmode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileBelow, CreatesPrivateDirectoriesAndFilesWhateverTheUmask) {
  TempDir dir;
  const fs::path base = dir.path() / "home" / "plans";
  const mode_t old_umask = ::umask(0);
  auto written = write_below(base, "session/plan.md", "first\n");
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(write_below(base, "session/plan.md", "second\n"));
  ::umask(old_umask);
  EXPECT_EQ(contents_of(base / "session" / "plan.md"), "second\n");
  EXPECT_EQ(read_below(base, "session/plan.md"), "second\n");
  EXPECT_EQ(lmode(base), 0700u);
  EXPECT_EQ(lmode(base / "session"), 0700u);
  EXPECT_EQ(lmode(base / "session" / "plan.md"), 0600u);
  // Only the file itself is left beside it: the temporary one is renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(base / "session"), fs::directory_iterator()), 1);
}

TEST(FileBelow, NeverFollowsALinkBelowTheBase) {
  TempDir dir;
  const fs::path base = dir.path() / "plans";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(base);
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "keep\n";
  std::ofstream(outside / "plan.md") << "keep\n";
  fs::create_directory_symlink(outside, base / "linked");
  fs::create_symlink(outside / "victim", base / "target.md");
  ::mkfifo((base / "fifo.md").c_str(), 0600);

  // A linked directory on the way is refused; the file it leads to is untouched.
  auto through_dir = write_below(base, "linked/plan.md", "plan\n");
  ASSERT_FALSE(through_dir);
  EXPECT_EQ(through_dir.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(contents_of(outside / "plan.md"), "keep\n");
  EXPECT_EQ(read_below(base, "linked/plan.md"), std::nullopt);

  // A link at the file's own name is replaced, not written through.
  EXPECT_EQ(read_below(base, "target.md"), std::nullopt);
  ASSERT_TRUE(write_below(base, "target.md", "plan\n"));
  EXPECT_EQ(contents_of(outside / "victim"), "keep\n");
  EXPECT_FALSE(fs::is_symlink(base / "target.md"));
  EXPECT_EQ(read_below(base, "target.md"), "plan\n");

  // A FIFO named like the file is not read (nor waited on).
  EXPECT_EQ(read_below(base, "fifo.md"), std::nullopt);

  for (const char* climbing : {"../outside/victim", "/etc/passwd", "a/../../outside/victim", ""}) {
    EXPECT_FALSE(write_below(base, climbing, "x")) << climbing;
    EXPECT_EQ(read_below(base, climbing), std::nullopt) << climbing;
  }
  EXPECT_EQ(contents_of(outside / "victim"), "keep\n");
}

}  // namespace below_test
}  // namespace vesk::support
