#include "support/shared_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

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
  std::latch joining(kJoining);
  std::vector<std::thread> joiners;
  std::vector<int> got(kJoining, 0);
  for (int i = 0; i < kJoining; ++i) {
    joiners.emplace_back([&, i] {
      joining.count_down();
      got[i] = calls.call("a", [&] { return 100 + ++made; });
    });
  }
  joining.wait();
  EXPECT_EQ(calls.call("b", [] { return 7; }), 7);  // not held by "a"
  // The joiners are asleep on the running call by now, or join it on arrival.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.count_down();
  first.join();
  for (auto& joiner : joiners) joiner.join();
  // Any that came after the first had ended ran afresh; none ran alongside it.
  int shared = 0;
  for (int value : got) shared += value == 1;
  EXPECT_EQ(made.load(), 1 + (kJoining - shared));
  EXPECT_GT(shared, 0);

  EXPECT_EQ(calls.call("a", [&] { return 42; }), 42);
}

}  // namespace
}  // namespace vesk::support
