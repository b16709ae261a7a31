/*
 * Checks ByteRing against a plain string trimmed to the same cap, for caps of 1, 7, 4096 and
 * 40000. Contents, dropped counts and storage are compared after every push.
 */
#include "tasks/byte_ring.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::tasks {
namespace {

// Pushes of every size against a plain string kept to the same cap.
TEST(ByteRing, KeepsTheNewestBytesAndCountsTheRest) {
  for (std::size_t cap : {1u, 7u, 4096u, 40000u}) {
    ByteRing ring(cap);
    std::string expected;
    std::uint64_t dropped = 0;
    std::uint64_t counted = 0;
    // Sizes go 0, 1, 2, 3, 5, 7, 10, 14 and so on, so pushes range from empty to well past the
    // cap.
    for (std::size_t n = 0; n < 3 * cap + 50; n += 1 + n / 3) {
      const std::string bytes(n, static_cast<char>('a' + n % 26));
      counted += ring.push(bytes);
      expected += bytes;
      if (expected.size() > cap) {
        dropped += expected.size() - cap;
        expected.erase(0, expected.size() - cap);
      }
      ASSERT_EQ(ring.copy(), expected) << "cap " << cap << " push " << n;
      ASSERT_EQ(counted, dropped) << "cap " << cap;
      ASSERT_LE(ring.storage(), std::max<std::size_t>(cap, 1));
      // At n 0, 5, 10 and so on, the ring is drained, which tests refilling after take.
      if (n % 5 == 0) {
        ASSERT_EQ(ring.take(), expected);
        expected.clear();
        ASSERT_TRUE(ring.empty());
      }
    }
  }
}

}  // namespace
}  // namespace vesk::tasks
