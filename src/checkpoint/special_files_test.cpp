// A FIFO where git would open a file to read it (an ignore or attribute file,
// a nested repository's configuration or HEAD) would hold the staging's git
// for good: the snapshot is refused at once, naming it. A FIFO or socket
// anywhere else is no file a snapshot can hold, and is passed over.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "checkpoint/test_store.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
}

void make_nested_repository(const fs::path& dir) {
  fs::create_directories(dir);
  git({"init", "-q", dir.string()});
  write_file(dir / "inside.txt", "inside\n");
  git({"-C", dir.string(), "add", "inside.txt"});
  git({"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"});
}

// Long enough for a loaded machine, short enough that a staging held by a
// FIFO fails the case rather than the whole run.
CheckpointSettings bounded() {
  CheckpointSettings settings;
  settings.git_time_limit = std::chrono::seconds(30);
  return settings;
}

TEST_F(StoreTest, AFifoGitWouldReadRefusesTheSnapshotAndNamesIt) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"an attribute file", [](const fs::path& w) { make_fifo(w / ".gitattributes"); }, ".gitattributes"},
      {"an ignore file deeper down", [](const fs::path& w) { make_fifo(w / "sub" / "deep" / ".gitignore"); },
       "sub/deep/.gitignore"},
      {"a nested repository's configuration",
       [](const fs::path& w) {
         make_nested_repository(w / "nested");
         fs::remove(w / "nested" / ".git" / "config");
         make_fifo(w / "nested" / ".git" / "config");
       },
       "nested/.git/config"},
      {"the HEAD of a repository a .git file names",
       [](const fs::path& w) {
         fs::create_directories(w / "linked");
         write_file(w / "linked" / ".git", "gitdir: ../elsewhere\n");
         fs::create_directories(w / "elsewhere" / "refs");
         make_fifo(w / "elsewhere" / "HEAD");
       },
       "linked/../elsewhere/HEAD"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    write_file(work / "sub" / "file.txt", "a file\n");
    auto handle = open_ok("s" + std::to_string(n++), bounded());
    ASSERT_TRUE(handle.take("before"));
    c.plant(work);
    // A file to stage, whose attributes git looks up.
    write_file(work / "sub" / "deep" / "file.txt", "changed\n");
    auto taken = handle.take("with a FIFO");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), CheckpointErrorKind::Io) << taken.error().message();
    EXPECT_EQ(taken.error().message(),
              c.named + ": a FIFO, which git would wait on to read; no snapshot is taken while it is there");
    // Gone again, the next snapshot is taken as usual.
    fs::remove(work / c.named);
    auto after = handle.take("without it");
    EXPECT_TRUE(after && *after) << (after ? "no commit" : after.error().message());
  }
}

TEST_F(StoreTest, FifosAndSocketsGitWouldNotReadAreLeftOutOfTheSnapshot) {
  write_file(work / "kept.txt", "kept\n");
  write_file(work / "was-a-file", "a file\n");
  write_file(work / ".gitignore", "ignored/\n");
  make_nested_repository(work / "nested");
  auto handle = open_ok("s1", bounded());
  ASSERT_TRUE(handle.take("before"));
  // A file the index holds, now a FIFO; a FIFO and a socket of their own; an
  // ignore file git never reads, in an ignored directory and in a nested
  // repository's work tree.
  fs::remove(work / "was-a-file");
  make_fifo(work / "was-a-file");
  make_fifo(work / "pipe");
  make_fifo(work / "ignored" / ".gitignore");
  make_fifo(work / "nested" / "sub" / ".gitattributes");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (work / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);

  auto taken = handle.take("with special files");
  ::close(sock);
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  const std::string listed = git({"--git-dir", store.string(), "ls-tree", "-r", "--name-only", **taken});
  EXPECT_EQ(listed, ".gitignore\nkept.txt\nnested\n");
}

}  // namespace
}  // namespace vesk::checkpoint
