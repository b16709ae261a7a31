#include "support/shared_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"

namespace vesk::support {
namespace {

// Callers that ask while the first call for their key runs take its result;
// another key runs on its own; once it has ended, the next call runs again.
TEST(SharedCall, CallersWhileOneRunsShareItsResultAndLaterOnesRunAgain) {
  SharedCall<std::string, int> calls;
  std::atomic<int> made{0};
  std::latch started(1);
  std::latch release(1);
  std::thread first([&] {
    EXPECT_EQ(calls.call("a", [&] {
      started.count_down();
      release.wait();
      return ++made;
    }), 1);
  });
  started.wait();

  constexpr int kJoining = 8;
  std::atomic<int> joined{0};
  std::vector<std::thread> joiners;
  std::vector<int> got(kJoining, 0);
  for (int i = 0; i < kJoining; ++i) {
    joiners.emplace_back([&, i] {
      got[i] = calls.call("a", [&] { return 100 + ++made; }, [&] { ++joined; });
    });
  }
  EXPECT_EQ(calls.call("b", [] { return 7; }), 7);  // not held by "a"
  // Every joiner has taken the running call before it may end.
  EXPECT_TRUE(test_support::eventually([&] { return joined == kJoining; }));
  release.count_down();
  first.join();
  for (auto& joiner : joiners) joiner.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(got, std::vector<int>(kJoining, 1));

  EXPECT_EQ(calls.call("a", [&] { return 42; }), 42);
}

}  // namespace
}  // namespace vesk::support
