/*
 * Tests that the worker takes every value sent from several threads and holds no thread once
 * quiet, that a refused start leaves work for the next wake, and the text for
 * descriptor-exhaustion errors.
 */
#include "support/on_demand_worker.hpp"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/channel.hpp"
#include "support/descriptor_limit.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/thread_count.hpp"

namespace vesk::support {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;
using test_support::thread_count;

// A consumer fed through a channel: every value sent is taken, each by a pass
// on a thread that is gone once the channel is quiet.
TEST(OnDemandWorker, TakesEverythingSentAndHoldsNoThreadBetween) {
  auto [tx, rx] = channel<int>();
  std::atomic<int> sum{0};
  std::atomic<bool> closed{false};
  // Takes values until the channel reports empty or closed; closed marks that every sender is
  // gone.
  auto worker = OnDemandWorker::make("test", [&rx, &sum, &closed] {
    for (;;) {
      auto got = rx.try_recv();
      if (!got) {
        if (got.error() == RecvError::closed) closed = true;
        return;
      }
      sum += *got;
    }
  });
  rx.on_ready([worker] { (void)worker->wake(); });
  // Taken before any wake, so the later check shows the worker's threads ended.
  const std::size_t before = thread_count();

  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([tx = tx]() mutable {
      for (int i = 1; i <= 500; ++i) ASSERT_TRUE(tx.send(i).has_value());
    });
  }
  for (auto& t : senders) t.join();
  // Four senders each send 1..500, that is 500*501/2 = 125250 apiece, 501000 in all.
  EXPECT_TRUE(eventually([&] { return sum == 4 * 500 * 501 / 2; })) << sum;
  EXPECT_TRUE(eventually([&] { return worker->idle() && thread_count() <= before; }));

  ASSERT_TRUE(tx.send(7).has_value());
  { auto last = std::move(tx); }  // the close rings too
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_EQ(sum, 4 * 500 * 501 / 2 + 7);
  rx.on_ready({});
  EXPECT_TRUE(eventually([&] { return worker->idle(); }));
}

TEST(OnDemandWorker, NoThreadLeavesTheWorkForTheNextWake) {
  int passes = 0;
  bool refuse = true;
  // The starter refuses while `refuse` is set, standing for a failed thread start.
  auto worker = OnDemandWorker::make("test", [&] { ++passes; }, [&](std::function<void()> body) {
    if (refuse) return false;
    std::thread(std::move(body)).detach();
    return true;
  });
  // A refused start returns false and leaves the worker idle, so the next wake starts a pass;
  // exactly one pass runs.
  EXPECT_FALSE(worker->wake());
  EXPECT_TRUE(worker->idle());
  refuse = false;
  EXPECT_TRUE(worker->wake());
  EXPECT_TRUE(eventually([&] { return worker->idle(); }));
  EXPECT_EQ(passes, 1);
}

TEST(DescriptorLimit, RunningOutNamesTheLimit) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The EMFILE text carries the current soft limit; ENOENT keeps the system's own text.
  EXPECT_EQ(system_error_text(EMFILE), "too many open files (the descriptor limit is " + std::to_string(limit.rlim_cur) + ")");
  EXPECT_EQ(system_error_text(std::error_code(EMFILE, std::generic_category())), system_error_text(EMFILE));
  EXPECT_EQ(system_error_text(ENFILE), "too many open files in the system (its file table is full)");
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace vesk::support
