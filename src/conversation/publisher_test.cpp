#include "conversation/publisher.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::conversation {
namespace {

using core::TurnUpdate;

TurnUpdate text(std::string t) { return TurnUpdate{TurnUpdate::TextDelta{{}, std::move(t)}}; }

Pending pending(std::string id) {
  return Pending{PermissionId{std::move(id)}, protocol::ToolCall{protocol::ToolCallId("c"), "bash", {}}, "runs"};
}

// The publisher on its own thread, fed through the senders kept here.
struct Running {
  support::Sender<TurnUpdate> turns;
  support::Sender<Pending> requests;
  std::optional<support::Sender<std::vector<SubagentView>>> subagents;
  std::optional<support::Sender<std::vector<TaskView>>> tasks;
  support::Receiver<Update> updates;
  std::jthread thread;  // joined when the test ends

  // `before_start` may queue values before the publisher first looks.
  static Running start(bool with_views, const std::function<void(Running&)>& before_start = {}) {
    auto [turn_tx, turn_rx] = support::channel<TurnUpdate>();
    auto [pending_tx, pending_rx] = support::channel<Pending>();
    auto [update_tx, update_rx] = support::channel<Update>();
    PublisherInputs in{std::move(turn_rx), std::move(pending_rx), std::nullopt, std::nullopt, std::move(update_tx)};
    Running r{std::move(turn_tx), std::move(pending_tx), std::nullopt, std::nullopt, std::move(update_rx), {}};
    if (with_views) {
      auto [sub_tx, sub_rx] = support::channel<std::vector<SubagentView>>();
      auto [task_tx, task_rx] = support::channel<std::vector<TaskView>>();
      r.subagents.emplace(std::move(sub_tx));
      r.tasks.emplace(std::move(task_tx));
      in.subagents.emplace(std::move(sub_rx));
      in.tasks.emplace(std::move(task_rx));
    }
    if (before_start) before_start(r);
    r.thread = std::jthread([in = std::move(in)]() mutable { publish(std::move(in)); });
    return r;
  }
  std::size_t next_index() {
    auto u = updates.recv();
    return u ? u->value.index() : 99;
  }
};

TEST(Publisher, TranslatesEveryTurnUpdateInOrder) {
  auto r = Running::start(false);
  protocol::ToolCall call{protocol::ToolCallId("c1"), "read", {}};
  std::vector<TurnUpdate> sent = {
      TurnUpdate{TurnUpdate::TurnStarted{}},
      text("hel"),
      TurnUpdate{TurnUpdate::ThinkingDelta{{}, "hmm"}},
      TurnUpdate{TurnUpdate::ToolCallStarted{call}},
      TurnUpdate{TurnUpdate::ToolCallFinished{protocol::ToolResult{}}},
      TurnUpdate{TurnUpdate::HostedToolCall{{}, "web_search", "weather"}},
      TurnUpdate{TurnUpdate::Usage{{}, protocol::Usage{10, 2, 0, 0}}},
      TurnUpdate{TurnUpdate::TurnFinished{{}, protocol::StopReason::EndTurn}},
      TurnUpdate{TurnUpdate::Notice{"no snapshot"}},
  };
  for (auto& u : sent) ASSERT_TRUE(r.turns.send(u));
  const std::vector<std::size_t> expected = {0, 1, 2, 3, 4, 5, 7, 8, 21};
  std::vector<Update> got;
  for (std::size_t i = 0; i < expected.size(); ++i) got.push_back(*r.updates.recv());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i].value.index(), expected[i]) << i;
  EXPECT_EQ(std::get<Update::MessageChunk>(got[1].value).text, "hel");
  EXPECT_EQ(std::get<Update::HostedToolCall>(got[5].value).query, "weather");
  EXPECT_EQ(std::get<Update::UsageReported>(got[6].value).usage.input_tokens, 10u);
  EXPECT_EQ(std::get<Update::Notice>(got[8].value).text, "no snapshot");

  // Closing the turn updates ends the publisher and then the stream.
  { auto closing = std::move(r.turns); }
  r.thread.join();
  { auto closing = std::move(r.requests); }
  EXPECT_EQ(r.updates.recv(), std::nullopt);
}

TEST(Publisher, QueuedTurnUpdatesGoBeforeARequestAndViewsGoLast) {
  auto r = Running::start(true, [](Running& r) {
    ASSERT_TRUE(r.tasks->send({TaskView{"t1", "command", "make", "running"}}));
    ASSERT_TRUE(r.subagents->send({SubagentView{"agent_1", "look", std::nullopt, 0, std::nullopt}}));
    ASSERT_TRUE(r.requests.send(pending("perm-1")));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.turns.send(text("x")));
  });
  std::vector<std::size_t> order;
  for (int i = 0; i < 6; ++i) order.push_back(r.next_index());
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 1, 1, 6, 9, 10}));
  { auto closing = std::move(r.turns); }
}

// A request withdrawn while it sat in the queue (its turn was cancelled) would
// reach the front end after the turn's end and stay on screen.
TEST(Publisher, ARequestWithdrawnInTheQueueIsNotPassedOn) {
  auto table = approvals();
  plugin_api::ExtensionContext ctx{protocol::SessionId::new_v7(), protocol::ThreadId::new_v7()};
  const plugin_api::ApprovalRequest request{protocol::ToolCall{protocol::ToolCallId("c"), "bash", {}}, "runs",
                                            std::nullopt};
  auto review = [&] { return std::async(std::launch::async, [&] { return table.approvals->review(ctx, request); }); };
  auto withdrawn = review();
  // Wait until the first request is queued, then withdraw it.
  while (table.approvals->waiting(PermissionId{"perm-1"}) == false) std::this_thread::yield();
  table.approvals->withdraw_all();
  ASSERT_TRUE(withdrawn.get().has_value());
  auto waiting = review();

  auto [turn_tx, turn_rx] = support::channel<TurnUpdate>();
  auto [update_tx, update_rx] = support::channel<Update>();
  std::jthread publisher([in = PublisherInputs{std::move(turn_rx), std::move(table.pending), std::nullopt, std::nullopt,
                                               std::move(update_tx), table.approvals}]() mutable {
    publish(std::move(in));
  });
  auto first = update_rx.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<Update::PermissionRequested>(first->value).id.value, "perm-2");

  table.approvals->withdraw_all();
  (void)waiting.get();
  { auto closing = std::move(turn_tx); }
}

TEST(Publisher, ClosedSidesDoNotStopTheRest) {
  auto r = Running::start(true);
  { auto closing = std::move(r.subagents); }
  { auto closing = std::move(r.tasks); }
  { auto closing = std::move(r.requests); }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the closes are seen first
  ASSERT_TRUE(r.turns.send(text("still here")));
  EXPECT_EQ(r.next_index(), 1u);
  { auto closing = std::move(r.turns); }
}

TEST(Publisher, WithoutViewsNoViewUpdateIsEverSent) {
  auto r = Running::start(false);
  ASSERT_TRUE(r.requests.send(pending("perm-1")));
  ASSERT_TRUE(r.turns.send(TurnUpdate{TurnUpdate::TurnFinished{{}, protocol::StopReason::EndTurn}}));
  { auto closing = std::move(r.turns); }
  std::vector<std::size_t> seen;
  while (auto u = r.updates.recv()) {
    seen.push_back(u->value.index());
    if (seen.size() == 2) break;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::size_t>{6, 8}));
}

TEST(Publisher, EndsWhenTheFrontEndDropsItsReceiver) {
  auto r = Running::start(false);
  { auto gone = std::move(r.updates); }
  ASSERT_TRUE(r.turns.send(text("nobody")));
  r.thread.join();  // ends at that send although its inputs are open
  SUCCEED();
}

// Set in the hook the requests had before the publisher's: dropped when the
// publisher sets its own, after the one of the turn updates. It ends the turn
// updates there, and looks for a while whether a pass forwards what they held.
class EndsTurnsWhenReplaced {
 public:
  EndsTurnsWhenReplaced(support::Sender<TurnUpdate> turns, support::Receiver<Update>& updates, bool& forwarded)
      : turns_(std::move(turns)), updates_(updates), forwarded_(forwarded) {}
  ~EndsTurnsWhenReplaced() {
    { auto gone = std::move(turns_); }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!forwarded_ && std::chrono::steady_clock::now() < until) {
      forwarded_ = updates_.try_recv().has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  support::Sender<TurnUpdate> turns_;
  support::Receiver<Update>& updates_;
  bool& forwarded_;
};

// A pass started while the hooks are still being set could end the
// publisher, and let go of the sources, under that setting: none starts
// before every hook is set, and the first one after takes what was missed.
TEST(Publisher, NoPassRunsBeforeEveryHookIsSet) {
  auto [turn_tx, turn_rx] = support::channel<TurnUpdate>();
  auto [pending_tx, pending_rx] = support::channel<Pending>();
  auto [sub_tx, sub_rx] = support::channel<std::vector<SubagentView>>();
  auto [task_tx, task_rx] = support::channel<std::vector<TaskView>>();
  auto [update_tx, update_rx] = support::channel<Update>();
  ASSERT_TRUE(turn_tx.send(text("queued")));
  bool forwarded_early = false;
  {
    auto ends_turns = std::make_shared<EndsTurnsWhenReplaced>(std::move(turn_tx), update_rx, forwarded_early);
    pending_rx.on_ready([ends_turns] {});
  }
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  start_publishing(PublisherInputs{std::move(turn_rx), std::move(pending_rx), std::move(sub_rx), std::move(task_rx),
                                   std::move(update_tx)},
                   [ended] { ended->set_value(); });
  EXPECT_FALSE(forwarded_early);
  auto update = update_rx.recv();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->value.index(), 1u);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace vesk::conversation
