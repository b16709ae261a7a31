/*
 * Checks that a subscriber gets its first list at once, then each published list in order.
 */
#include "support/broadcast.hpp"

#include <gtest/gtest.h>

namespace vesk::support {
namespace {

TEST(Broadcast, ASubscriberGetsTheListAtOnceThenEachChange) {
  Broadcast<std::vector<int>> changes;
  std::vector<int> list{1};
  auto first = changes.subscribe([&] { return list; });
  {
    // Its receiver dies at scope end, so publish's failed send erases this subscriber.
    auto gone = changes.subscribe([&] { return list; });
  }
  list.push_back(2);
  changes.publish([&] { return list; });
  EXPECT_EQ(first.try_recv(), (std::vector<int>{1}));
  EXPECT_EQ(first.try_recv(), (std::vector<int>{1, 2}));
  // Empty, not closed: the broadcast still holds the sender for `first`.
  EXPECT_EQ(first.try_recv().error(), RecvError::empty);
}

}  // namespace
}  // namespace vesk::support
