#include "support/pending_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/fd_io.hpp"
#include "tests/support/files_test_util.hpp"
#include "tests/support/test_unprivileged.hpp"

namespace vesk::support {
namespace {

namespace fs = std::filesystem;
using test::entries;
using test::read_file;
using test::TempDir;

UniqueFd open_dir(const fs::path& dir) { return UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

bool is_pending(std::string_view name) { return name.starts_with(".f.") && name.ends_with(".tmp"); }

PendingNamer numbered() {
  return [](int attempt) { return ".f." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp"; };
}

// Runs `writer` in a child, which must end by SIGKILL (as a killed vesk
// would, running no destructor).
void killed_child(const std::function<void()>& writer) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    writer();
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
}

void replaces_the_target() {
  TempDir dir;
  std::ofstream(dir.path() / "f") << "old";
  UniqueFd dir_fd = open_dir(dir.path());
  auto file = PendingFile::create(dir_fd.get(), 0644, numbered());
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(write_fully(file->fd(), "new"), 0);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});  // no name while it is written
  ASSERT_TRUE(file->rename_over("f", true, numbered()).has_value());
  file = std::unexpected(0);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(dir.path() / "f"), "new");
}

TEST(PendingFile, ReplacesTheTargetAndLeavesNothingBeside) {
  // As an ordinary user too: one may not link a descriptor by itself, only
  // through /proc.
  for (const bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "as root" : "as nobody");
    if (privileged) {
      replaces_the_target();
    } else {
      testing::run_unprivileged(replaces_the_target);
    }
  }
}

TEST(PendingFile, WithoutReplacingAnExistingTargetIsKept) {
  TempDir dir;
  std::ofstream(dir.path() / "f") << "there";
  UniqueFd dir_fd = open_dir(dir.path());
  {
    auto file = PendingFile::create(dir_fd.get(), 0644, numbered());
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(write_fully(file->fd(), "new"), 0);
    auto placed = file->rename_over("f", false, numbered());
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(), EEXIST);
  }
  // The named file went with its writer.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(dir.path() / "f"), "there");
}

// What a writer killed at each moment leaves, and what a sweep then takes:
// while written, nothing; once named, a file that only a sweep after its
// writer has gone removes.
TEST(PendingFile, AKilledWritersFileIsSweptOnlyOnceItsWriterIsGone) {
  struct Case {
    const char* name;
    bool named;
  };
  for (const Case c : {Case{"killed while writing", false}, Case{"killed once named", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.path() / "f") << "old";
    killed_child([&] {
      UniqueFd dir_fd = open_dir(dir.path());
      auto file = PendingFile::create(dir_fd.get(), 0644, numbered());
      if (!file) ::_exit(2);
      (void)write_fully(file->fd(), std::string(1 << 20, 'n'));
      if (c.named && !file->name(numbered())) ::_exit(3);
      ::raise(SIGKILL);
    });
    EXPECT_EQ(entries(dir.path()).size(), c.named ? 2u : 1u);
    UniqueFd dir_fd = open_dir(dir.path());
    ASSERT_TRUE(remove_abandoned_files(dir_fd.get(), is_pending).has_value());
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
    EXPECT_EQ(read_file(dir.path() / "f"), "old");
  }
}

TEST(PendingFile, ASweepLeavesALiveWritersFile) {
  TempDir dir;
  UniqueFd dir_fd = open_dir(dir.path());
  std::ofstream(dir.path() / ".f.1-0.tmp") << "abandoned";
  auto live = PendingFile::create(dir_fd.get(), 0644, numbered());
  ASSERT_TRUE(live.has_value());
  auto name = live->name(numbered());
  ASSERT_TRUE(name.has_value());
  ASSERT_TRUE(remove_abandoned_files(dir_fd.get(), is_pending).has_value());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{*name});
  ASSERT_TRUE(live->rename_over("f", true, numbered()).has_value());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

// Where the file system has no unnamed files, the file is named from the
// start, and locked from the start: a sweep leaves it while its writer
// lives, a planted name is skipped, and it goes when it is placed.
TEST(PendingFile, NamedFromTheStartItIsStillHeldAndPlaced) {
  TempDir dir;
  UniqueFd dir_fd = open_dir(dir.path());
  fs::create_symlink("/etc/passwd", dir.path() / ".f.planted.tmp");
  const PendingNamer namer = [](int attempt) { return attempt == 0 ? ".f.planted.tmp" : ".f.fresh.tmp"; };
  auto file = create_named_for_tests(dir_fd.get(), 0644, namer);
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(write_fully(file->fd(), "new"), 0);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".f.fresh.tmp", ".f.planted.tmp"}));
  ASSERT_TRUE(remove_abandoned_files(dir_fd.get(), [](std::string_view name) { return name == ".f.fresh.tmp"; }));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".f.fresh.tmp", ".f.planted.tmp"}));
  ASSERT_TRUE(file->rename_over("f", true, namer).has_value());
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".f.planted.tmp", "f"}));
  EXPECT_EQ(read_file(dir.path() / "f"), "new");
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".f.planted.tmp"));
}

}  // namespace
}  // namespace vesk::support
