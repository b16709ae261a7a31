/*
 * Checks that a start names the thread, that a stoppable body is stopped and joined when its
 * jthread goes, and that a task's future hands over its value and waits when dropped. It also
 * checks that every start form returns the system's text when threads are refused.
 */
#include "support/thread_start.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include "tests/support/threadless_child.hpp"

namespace vesk::support {
namespace {

TEST(ThreadStart, NamesTheThreadAndRunsTheBody) {
  std::string seen;
  auto thread = start_thread("vesk-a-name-longer-than-fifteen", [&] {
    // Sixteen bytes hold the longest name plus its terminating zero.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(thread);
  thread->join();
  // Only the first 15 bytes of the requested name survive.
  EXPECT_EQ(seen, "vesk-a-name-lon");
}

TEST(ThreadStart, AStoppableBodyIsAskedToStopWhenTheThreadGoes) {
  std::atomic<bool> stopped{false};
  {
    auto thread = start_stoppable_thread("vesk-stoppable", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped = true;
    });
    ASSERT_TRUE(thread);
  }
  EXPECT_TRUE(stopped);
}

// Like an asynchronous std::async: the value comes through the future, and
// dropping the future waits for the work.
TEST(ThreadStart, ATaskHandsItsValueOverAndIsWaitedForWhenDropped) {
  auto answer = start_task("vesk-task", [] { return 42; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get(), 42);

  std::atomic<bool> finished{false};
  {
    auto dropped = start_task("vesk-task", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    ASSERT_TRUE(dropped);
  }
  // The deferred future held the thread, so dropping it joined the thread after its 50 ms sleep.
  EXPECT_TRUE(finished);
}

// Where the process may have no more threads, every form says why.
TEST(ThreadStart, ARefusedStartIsAnError) {
  if (!test_support::in_threadless_child()) {
    // The test reruns itself in a child process that cannot start threads; the assertions below
    // run only in that child.
    auto child = test_support::rerun_without_threads();
    EXPECT_TRUE(child.passed) << child.output;
    return;
  }
  const std::string refused = "Resource temporarily unavailable";
  auto plain = start_thread("vesk-refused", [] {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), refused);
  auto stoppable = start_stoppable_thread("vesk-refused", [](std::stop_token) {});
  ASSERT_FALSE(stoppable);
  EXPECT_EQ(stoppable.error(), refused);
  auto task = start_task("vesk-refused", [] { return 1; });
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error(), refused);
}

}  // namespace
}  // namespace vesk::support
