// Waiting in a test for work another thread or process finishes on its own
// time: poll a condition until it holds or the patience runs out.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vesk::test_support {

// Whether `condition` held by the end of `patience`, looked at every `every`.
// Generous by default: test machines are slow and loaded, and a passing test
// never waits that long. A test that acts the moment a condition holds looks
// more often.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds patience = std::chrono::seconds(60),
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(every);
  }
  return condition();
}

}  // namespace vesk::test_support
