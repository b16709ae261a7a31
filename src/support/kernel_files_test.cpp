/*
 * Builds small temporary trees (a regular file, a FIFO, a symbolic link to a directory and one to
 * /proc/self) and checks what open_regular, open_directory and open_regular_below make of each
 * path, plus a few fixed system paths. Each open is reduced to one string by outcome(), so
 * refusals and system errors are compared as the texts a user would see. The expected system
 * texts, such as "Not a directory", are those strerror gives for ENOTDIR, EISDIR, ENOENT and
 * ELOOP.
 */
#include "support/kernel_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files_test_util.hpp"

namespace vesk::support {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// What an open gives: "ok", the refusal's text, or the system's.
template <typename Open>
std::string outcome(Open open) {
  // The open runs once: "ok" on success, otherwise message(), which is the refusal's wording when
  // refusal is set and strerror(error) when it is not.
  auto fd = open();
  if (fd) return "ok";
  return fd.error().message();
}

TEST(KernelFiles, EachOpenJudgesWhatItReallyOpens) {
  TempDir t;
  test::put(t.path(), "dir/file", "text\n");
  ASSERT_EQ(::mkfifo((t.path() / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(t.path() / "dir", t.path() / "link");
  // A link from inside the workspace into /proc/self: paths through it must still be refused as
  // kernel files, because the judging looks at what was opened, not at the path's words.
  fs::create_directory_symlink("/proc/self", t.path() / "self");
  const std::string kernel = "a process or kernel file; vesk does not read those";
  const std::string device = "a device file; vesk does not read those";
  // Absolute paths under the temporary directory, so the opens below can use AT_FDCWD.
  const auto at = [&](const char* rel) { return (t.path() / rel).native(); };
  const struct {
    std::string path;
    std::string regular;    // open_regular, links followed
    std::string directory;  // open_directory, links followed
  } cases[] = {
      {at("dir/file"), "ok", "Not a directory"},
      {at("link/file"), "ok", "Not a directory"},
      {at("dir"), "Is a directory", "ok"},
      {at("pipe"), "not a regular file", "Not a directory"},
      {at("self/environ"), kernel, "Not a directory"},
      {at("self"), kernel, kernel},
      {"/proc/self/fd", kernel, kernel},
      {"/sys/kernel", kernel, kernel},
      {"/dev/stdin", kernel, kernel},
      {"/dev/null", device, "Not a directory"},
      {at("missing"), "No such file or directory", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // Each pair of opens must finish within two seconds, which fails the test if one of them
    // blocks, as opening the FIFO for reading would while no writer is present.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { return open_regular(AT_FDCWD, c.path.c_str(), true); }), c.regular) << c.path;
    EXPECT_EQ(outcome([&] { return open_directory(AT_FDCWD, c.path.c_str(), true); }), c.directory) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;
  }
  // A last link that is not to be followed is the system's refusal, not a kernel file.
  EXPECT_EQ(outcome([&] { return open_directory(AT_FDCWD, at("link").c_str(), false); }), "Not a directory");
  // With follow_final false only a link in the last component is refused; "link" sits in the
  // middle of this path, so it is still followed and the file opens.
  EXPECT_EQ(outcome([&] { return open_regular(AT_FDCWD, at("link/file").c_str(), false); }), "ok");
}

// Below a root descriptor no symbolic link is followed anywhere on the path, so a link to a plain
// directory, a link to a file and the link into /proc all fail alike with ELOOP's text rather than
// as kernel files.
TEST(KernelFiles, BelowARootNoLinkIsFollowed) {
  TempDir t;
  test::put(t.path(), "dir/file", "text\n");
  ASSERT_EQ(::mkfifo((t.path() / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(t.path() / "dir", t.path() / "link");
  fs::create_symlink(t.path() / "dir/file", t.path() / "file-link");
  fs::create_directory_symlink("/proc/self", t.path() / "self");
  // An O_PATH directory descriptor is enough as the base for relative lookups.
  const UniqueFd root(::open(t.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  const struct {
    const char* relative;
    std::string outcome;
  } cases[] = {
      {"dir/file", "ok"},
      {"link/file", "Too many levels of symbolic links"},
      {"file-link", "Too many levels of symbolic links"},
      {"self/environ", "Too many levels of symbolic links"},
      {"pipe", "not a regular file"},
      {"dir", "Is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return open_regular_below(root.get(), c.relative); }), c.outcome) << c.relative;
  }
}

}  // namespace
}  // namespace vesk::support
