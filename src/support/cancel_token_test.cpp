/*
 * Checks when an on_cancel callback runs and what cancel() returns on each call.
 */
#include "support/cancel_token.hpp"
#include <gtest/gtest.h>
namespace vesk::support {
TEST(CancelToken, CallbackRunsOnCancelAndAtOnceWhenAlreadyCancelled) {
  CancelSource source;
  int calls = 0;
  auto cb = source.token().on_cancel([&] { ++calls; });
  EXPECT_TRUE(source.cancel());
  EXPECT_FALSE(source.cancel());
  EXPECT_EQ(calls, 1);
  // Registered after the cancel, so the callback runs at once on this thread.
  auto late = source.token().on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(CancelToken().can_be_cancelled());
}
}  // namespace vesk::support
