/*
 * Tests the one-shot channel: under four threads each sent answer reaches its waiter and each
 * dropped sender reads as closed; a value is taken once; a refused send hands the value back;
 * waits end at the deadline or on cancel.
 */
#include "support/one_shot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::support {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(OneShot, EveryAnswerReachesItsWaiterUnderLoad) {
  constexpr int kPairs = 2000;
  std::vector<OneShotReceiver<std::string>> receivers;
  std::vector<OneShotSender<std::string>> senders;
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = oneshot<std::string>();
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes every fourth index from t, so the four threads split all pairs without
      // overlap.
      for (int i = t; i < kPairs; i += 4) {
        // Odd pairs are dropped unanswered: their waiters must learn so.
        if (i % 2 == 0) {
          ASSERT_TRUE(senders[i].send(std::to_string(i)));
        } else {
          // Moved into a local that dies at once, the sender is dropped unsent.
          auto gone = std::move(senders[i]);
        }
      }
    });
  }
  for (int i = 0; i < kPairs; ++i) {
    // Receives in index order, blocking on any pair its thread has not reached yet.
    auto got = receivers[i].recv();
    if (i % 2 == 0) {
      ASSERT_EQ(got, std::to_string(i));
    } else {
      ASSERT_EQ(got.error(), RecvError::closed);
    }
  }
}

TEST(OneShot, ValueCanBeTakenOnlyOnce) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  ASSERT_TRUE(tx.send(1));
  // The first send emptied the handle, so a second one fails and returns 2.
  auto again = tx.send(2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), 2);
  EXPECT_EQ(rx.try_recv(), 1);
  // Once taken, the sender is done and no value remains, so both try_recv and recv report closed.
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
  EXPECT_EQ(rx.recv().error(), RecvError::closed);
}

TEST(OneShot, SendHandsTheValueBackWhenTheReceiverIsGone) {
  // A move-only type shows the refused value comes back intact.
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send(std::make_unique<int>(3));
  ASSERT_FALSE(sent);
  EXPECT_EQ(*sent.error(), 3);
}

TEST(OneShot, WaitEndsAtTheDeadlineOrOnCancel) {
  auto [tx, rx] = oneshot<int>();
  const auto start = steady_clock::now();
  EXPECT_EQ(rx.recv_until(start + 30ms, {}).error(), RecvError::timed_out);
  EXPECT_GE(steady_clock::now() - start, 30ms);

  CancelSource source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    source.cancel();
  });
  EXPECT_EQ(rx.recv_until(steady_clock::time_point::max(), source.token()).error(),
            RecvError::cancelled);
  EXPECT_LT(steady_clock::now() - start, 2s);
  // A cancelled wait changes no state, so a later send still arrives.
  ASSERT_TRUE(tx.send(4));  // still deliverable after the cancelled wait
  EXPECT_EQ(rx.recv(), 4);
}

}  // namespace
}  // namespace vesk::support
