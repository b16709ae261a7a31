/*
 * Exercises the channel through blocking recv and through poll() on fd() followed by try_recv. A
 * parameterised stress test checks that items from many producers arrive once each, in per-sender
 * order, and that the descriptor never wakes a poller with nothing to take. Smaller tests cover
 * closing, descriptor readiness, deadlines, cancellation, returned values and bounded
 * back-pressure.
 */
#include "support/channel.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

namespace vesk::support {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Zero timeout: reports the descriptor's state now, without blocking.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

struct Item {
  int producer;
  int seq;
};

enum class Consume { recv, poll_fd };

class ChannelStress : public ::testing::TestWithParam<Consume> {};

TEST_P(ChannelStress, EveryItemArrivesOnceInPerSenderOrder) {
  constexpr int kProducers = 8;
  constexpr int kItems = 20000;
  auto [tx, rx] = channel<Item>();
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer holds its own copy of the sender, so the channel stays open until every
    // producer has finished.
    producers.emplace_back([p, tx = tx] mutable {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(Item{p, i}));
    });
  }
  { auto gone = std::move(tx); }  // the channel now closes with the last producer

  // next[p] is the sequence number expected next from producer p; an item that is repeated or out
  // of order fails take.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  int spurious_wakeups = 0;
  auto take = [&](const Item& item) {
    ASSERT_EQ(item.seq, next[item.producer]) << "producer " << item.producer;
    ++next[item.producer];
    ++total;
  };
  if (GetParam() == Consume::recv) {
    while (auto item = rx.recv()) take(*item);
  } else {
    // Producers may already have queued items, so fd() must raise the counter for them when it
    // creates the descriptor.
    const int fd = rx.fd();
    ASSERT_GE(fd, 0);
    for (bool closed = false; !closed;) {
      pollfd p{fd, POLLIN, 0};
      // Each round waits up to 5000 ms for readiness, then drains with try_recv until the channel
      // is empty or closed.
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      int got = 0;
      for (;;) {
        auto item = rx.try_recv();
        if (!item) {
          closed = item.error() == RecvError::closed;
          break;
        }
        take(*item);
        ++got;
      }
      // A readable descriptor with nothing to take while the channel is open would be a stale
      // signal; sync_fd keeps the counter in step, so this stays zero.
      if (got == 0 && !closed) ++spurious_wakeups;
    }
  }
  // 8 producers times 20000 items: exactly 160000 must arrive.
  EXPECT_EQ(total, kProducers * kItems);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
  EXPECT_EQ(spurious_wakeups, 0);
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelStress, ::testing::Values(Consume::recv, Consume::poll_fd),
                         [](const auto& info) {
                           return info.param == Consume::recv ? "Recv" : "PollFd";
                         });

TEST(Channel, ClosesWhenLastSenderGoesAfterDeliveringPendingItems) {
  auto [tx, rx] = channel<int>();
  const int fd = rx.fd();
  EXPECT_FALSE(readable(fd));
  // A second sender: the channel closes only when both are gone.
  auto copy = tx;
  ASSERT_TRUE(copy.send(7));
  EXPECT_TRUE(readable(fd));
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_TRUE(readable(fd));  // closed still counts as readable
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
  // Once the channel is closed and drained, blocking receives return at once: nullopt from recv,
  // closed from recv_until.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_until(steady_clock::time_point::max(), {}).error(), RecvError::closed);
}

TEST(Channel, FdIsReadableExactlyWhileAnItemIsPending) {
  auto [tx, rx] = channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  const int fd = rx.fd();  // created late: must still reflect what is queued
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(rx.try_recv(), 2);
  // Both items are taken, so pop_locked's sync_fd reads the counter back to zero.
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  ASSERT_TRUE(tx.send(3));
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_FALSE(readable(fd));
}

TEST(Channel, SendHandsTheValueBackWhenTheReceiverIsGone) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));  // dropped with the receiver, not leaked
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The receiver is gone, so send returns the unique_ptr itself instead of queueing it.
  auto sent = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(sent);
  ASSERT_NE(sent.error(), nullptr);
  EXPECT_EQ(*sent.error(), 42);
}

TEST(Channel, RecvUntilTimesOutAtTheDeadline) {
  auto [tx, rx] = channel<int>();
  const auto start = steady_clock::now();
  EXPECT_EQ(rx.recv_until(start + 50ms, {}).error(), RecvError::timed_out);
  EXPECT_GE(steady_clock::now() - start, 50ms);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.recv_until(start, {}), 5);  // a pending item beats a passed deadline
}

TEST(Channel, CancelWakesABlockedReceiverPromptly) {
  auto [tx, rx] = channel<int>();
  CancelSource source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.cancel();
  });
  const auto start = steady_clock::now();
  // The other thread cancels after 50 ms; wake_on_cancel's callback notifies the condition, so the
  // wait ends well inside 2 s.
  EXPECT_EQ(rx.recv_until(steady_clock::time_point::max(), source.token()).error(),
            RecvError::cancelled);
  EXPECT_LT(steady_clock::now() - start, 2s);
  // A cancelled wait leaves queued items for the next receive.
  ASSERT_TRUE(tx.send(9));
  // The token is already cancelled, and cancellation is checked before readiness, so the queued 9
  // is not taken.
  EXPECT_EQ(rx.recv_until(steady_clock::time_point::max(), source.token()).error(),
            RecvError::cancelled);
  EXPECT_EQ(rx.try_recv(), 9);
}

TEST(BoundedChannel, ASendWaitsForRoomAndKeepsOrder) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  // This copy of the sender blocks on the third send because both slots of capacity 2 are full.
  std::jthread sender([&, tx = tx]() mutable {
    (void)tx.send(3);
    third_sent = true;
  });
  // The third send cannot finish while two items are unread.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent.load());
  // Popping 1 notifies `space`, letting the blocked send push 3 behind 2.
  EXPECT_EQ(rx.recv(), 1);
  sender.join();
  EXPECT_TRUE(third_sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(BoundedChannel, AWaitingSendFailsWhenTheReceiverGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::optional<std::expected<void, int>> result;
  std::jthread sender([&, tx = tx]() mutable { result = tx.send(2); });
  // Whether or not the send has started waiting, it finds receiver_alive false and hands back 2.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  sender.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), 2);
}

}  // namespace
}  // namespace vesk::support
