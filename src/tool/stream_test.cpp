/*
 * Tests ToolStream<int>: building a stream from one terminal result, from a list of items or from
 * a pull function, and reducing it to its terminal result with into_terminal. They show that
 * size_hint counts the items still to come, that the last of several terminals wins, that a stream
 * of progress items alone ends in a tool_stream_no_terminal error, and that the pull function runs
 * only as the stream is consumed.
 */
#include "tool/stream.hpp"

#include <gtest/gtest.h>

namespace vesk::tool {
namespace {

using Stream = ToolStream<int>;
using Item = ToolStreamItem<int>;

TEST(ToolStream, TerminalOnlyGivesItsResult) {
  auto ok = Stream::terminal_only(7);
  EXPECT_EQ(ok.size_hint(), 1u);
  EXPECT_EQ(std::move(ok).into_terminal(), 7);

  auto failed = Stream::terminal_only(std::unexpected(ToolError::cancelled()));
  auto result = std::move(failed).into_terminal();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ToolError::cancelled());
}

TEST(ToolStream, SizeHintDropsToZeroOnceTaken) {
  auto stream = Stream::terminal_only(1);
  ASSERT_TRUE(stream.next());
  EXPECT_EQ(stream.size_hint(), 0u);
  EXPECT_FALSE(stream.next());
}

TEST(ToolStream, LastTerminalWins) {
  std::vector<Item> items;
  items.push_back(Item::progress("one"));
  items.push_back(Item::terminal(1));
  items.push_back(Item::progress("two"));
  items.push_back(Item::terminal(2));
  EXPECT_EQ(Stream::of_items(std::move(items)).into_terminal(), 2);
}

TEST(ToolStream, ProgressOnlyEndsWithoutTerminal) {
  std::vector<Item> items;
  items.push_back(Item::progress("working"));
  auto result = Stream::of_items(std::move(items)).into_terminal();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "tool_stream_no_terminal: tool stream ended without a terminal item");
}

TEST(ToolStream, PullsLazilyUntilTheEnd) {
  int pulls = 0;
  Stream stream([&pulls]() -> std::optional<Item> {
    ++pulls;
    if (pulls < 3) return Item::progress("p");
    if (pulls == 3) return Item::terminal(3);
    return std::nullopt;
  });
  EXPECT_EQ(pulls, 0);
  EXPECT_EQ(std::move(stream).into_terminal(), 3);
  // Three pulls give two progress items and the terminal; the fourth returns nullopt, so
  // into_terminal reads on to the end after the terminal instead of stopping at it.
  EXPECT_EQ(pulls, 4);
}

}  // namespace
}  // namespace vesk::tool
