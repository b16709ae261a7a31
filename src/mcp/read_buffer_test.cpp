#include "mcp/read_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::mcp {
namespace {

std::string letters(std::size_t size, std::size_t from = 0) {
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (from + i) % 26);
  return out;
}

TEST(ReadBuffer, KeepsItsBytesAcrossGrowingAndShrinking) {
  ReadBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  // Grows well past its first size, partly through room() and commit().
  const std::string big = letters(std::size_t{5} << 20);
  ASSERT_TRUE(buffer.append(std::string_view(big).substr(0, 1000)));
  char* room = buffer.room(big.size() - 1000);
  ASSERT_NE(room, nullptr);
  ASSERT_GE(buffer.room_size(), big.size() - 1000);
  big.copy(room, big.size() - 1000, 1000);
  buffer.commit(big.size() - 1000);
  EXPECT_EQ(buffer.view(), big);

  // Dropping most of it keeps the rest in order, and the buffer goes on.
  buffer.drop_front(big.size() - 10);
  EXPECT_EQ(buffer.view(), big.substr(big.size() - 10));
  ASSERT_TRUE(buffer.append("+tail"));
  EXPECT_EQ(buffer.view(), big.substr(big.size() - 10) + "+tail");
  buffer.drop_front(100);  // more than it holds
  EXPECT_TRUE(buffer.empty());
  ASSERT_TRUE(buffer.append(letters(3 << 20, 7)));
  EXPECT_EQ(buffer.view(), letters(3 << 20, 7));
}

// Nothing appended to a buffer that holds nothing yet (a piece that was only
// the start of a character) is no failure.
TEST(ReadBuffer, AppendingNothingFirstSucceeds) {
  ReadBuffer buffer;
  EXPECT_NE(buffer.room(0), nullptr);
  ReadBuffer fresh;
  ASSERT_TRUE(fresh.append(""));
  // A view of nothing may hold no pointer at all (under the sanitizers,
  // copying from it was the fault).
  ASSERT_TRUE(fresh.append(std::string_view()));
  EXPECT_TRUE(fresh.empty());
  ASSERT_TRUE(fresh.append("data"));
  EXPECT_EQ(fresh.view(), "data");
}

}  // namespace
}  // namespace vesk::mcp
