/*
 * Tests the descriptor helpers against several inputs: a socket pair fed in 1000-byte sends from a
 * thread, a pipe, the root directory and a temporary file. The cases cover the limit's boundaries,
 * end of input, bytes left unread, and errors from open and read.
 */
#include "support/fd_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::support {
namespace {

// A stream whose writer sends `text` in pieces, so the reader sees short
// reads. MSG_NOSIGNAL: once the reader has stopped, the writer's sends fail
// instead of raising SIGPIPE in the test program.
std::string read_through_pipe(const std::string& text, std::size_t limit, std::expected<std::string, int>& got) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return "socketpair failed";
  UniqueFd read_end(ends[0]);
  // The lambda copies text and the descriptor, and the thread closes its end so the reader sees
  // end of input once all pieces are sent.
  std::thread writer([fd = ends[1], text] {
    for (std::size_t at = 0; at < text.size(); at += 1000) {
      const std::string_view piece = std::string_view(text).substr(at, 1000);
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    }
    ::close(fd);
  });
  got = read_to_end(read_end.get(), limit);
  read_end.reset();  // a writer left with bytes to send gets EPIPE, not a wait
  writer.join();
  return {};
}

TEST(ReadToEnd, ReadsEveryPieceUpToTheLimit) {
  const std::string text(200000, 'x');
  struct Case {
    std::size_t limit;
    bool whole;
  } cases[] = {{text.size(), true}, {text.size() + 1, true}, {text.size() - 1, false}, {0, false}};
  for (const auto& c : cases) {
    // Starts as an error no case expects, so a helper that never assigned got cannot pass.
    std::expected<std::string, int> got = std::unexpected(0);
    ASSERT_EQ(read_through_pipe(text, c.limit, got), "");
    if (c.whole) {
      ASSERT_TRUE(got.has_value()) << c.limit;
      EXPECT_EQ(*got, text);
    } else {
      ASSERT_FALSE(got.has_value()) << c.limit;
      EXPECT_EQ(got.error(), EFBIG);
    }
  }
}

TEST(ReadToEnd, EmptyInputIsEmptyText) {
  std::expected<std::string, int> got = std::unexpected(0);
  // A limit of 0 still succeeds when no byte arrives, because end of input is seen before the cap
  // is checked.
  ASSERT_EQ(read_through_pipe("", 0, got), "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

TEST(ReadUpTo, TakesTheFirstBytesAndLeavesTheRest) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  ASSERT_EQ(write_fully(write_end.get(), "0123456789"), 0);
  // Four bytes taken while the writer is still open show that read_up_to waits neither for more
  // bytes nor for the end.
  auto first = read_up_to(read_end.get(), 4);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "0123");
  // Closing the writer lets the second read reach end of input after the six bytes left, instead
  // of blocking.
  write_end.reset();
  auto rest = read_up_to(read_end.get(), 100);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "456789");
  EXPECT_EQ(read_up_to(-1, 1).error(), EBADF);
}

TEST(ReadToEnd, PassesTheReadErrorOn) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const auto got = read_to_end(dir.get());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), EISDIR);
}

TEST(ReadFileToEnd, GivesTheBytesOrWhyNot) {
  test_support::TempDir dir("vesk-fd-io");
  const std::string file = dir.str() + "/text";
  ASSERT_EQ(write_fully(UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).get(), "whole"), 0);
  EXPECT_EQ(read_file_to_end(file.c_str()).value_or(""), "whole");
  EXPECT_EQ(read_file_to_end("/nonexistent/vesk").error(), ENOENT);
  // Opened without complaint: only the read tells.
  EXPECT_EQ(read_file_to_end("/").error(), EISDIR);
}

}  // namespace
}  // namespace vesk::support
