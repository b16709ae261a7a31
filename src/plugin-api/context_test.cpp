/*
 * Tests ExtensionContext's event queue and shared state, and fragment ordering. Events go in with
 * record and come out with drain_events, including from several threads at once. Copies of a
 * context must share what they record and store.
 */
#include "plugin-api/context.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vesk::plugin_api {
namespace {

ExtensionContext new_context() {
  // Each context gets fresh session and thread ids.
  return ExtensionContext(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
}

protocol::SessionEvent error_event(std::string message) {
  return protocol::events::Error{.turn = std::nullopt, .message = std::move(message)};
}

std::string message_of(const protocol::SessionEvent& event) { return std::get<protocol::events::Error>(event).message; }

TEST(ExtensionContext, DrainTakesEventsInRecordingOrderOnce) {
  const auto ctx = new_context();
  // A new context has no pending events and, being made outside a turn, no turn id.
  EXPECT_TRUE(ctx.drain_events().empty());
  EXPECT_FALSE(ctx.turn_id.has_value());

  ctx.record(error_event("a"));
  ctx.record(error_event("b"));
  ctx.record(error_event("c"));
  const auto drained = ctx.drain_events();
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(message_of(drained[0]), "a");
  EXPECT_EQ(message_of(drained[1]), "b");
  EXPECT_EQ(message_of(drained[2]), "c");
  // The first drain took everything, so a second drain finds nothing.
  EXPECT_TRUE(ctx.drain_events().empty());
}

TEST(ExtensionContext, CopiesSharePendingEventsAndState) {
  auto ctx = new_context();
  ctx.turn_id = protocol::TurnId::new_v7();
  // The copy is made after turn_id is set, so it holds the same id by value, while its pending
  // events and state are shared.
  const ExtensionContext copy = ctx;
  copy.record(error_event("from the copy"));
  const auto drained = ctx.drain_events();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(message_of(drained[0]), "from the copy");
  EXPECT_EQ(copy.turn_id, ctx.turn_id);

  copy.state().insert(std::make_shared<int>(7));
  ASSERT_NE(ctx.state().get<int>(), nullptr);
  EXPECT_EQ(*ctx.state().get<int>(), 7);
  // The state holds one value per type, so a lookup for another type finds nothing.
  EXPECT_EQ(ctx.state().get<double>(), nullptr);
}

// Every event recorded from several threads while the core drains is drained
// exactly once, and each thread's events keep their order.
TEST(ExtensionContext, ConcurrentRecordAndDrainLoseNothing) {
  const auto ctx = new_context();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&ctx, t] {
      for (int i = 0; i < kEach; ++i) ctx.record(error_event(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  std::vector<protocol::SessionEvent> all;
  // Drains while the recorders run, until all 4 × 2000 = 8000 events have arrived; an event lost
  // or recorded twice would make the loop hang or the order check fail.
  while (all.size() < static_cast<std::size_t>(kThreads * kEach)) {
    auto drained = ctx.drain_events();
    all.insert(all.end(), std::make_move_iterator(drained.begin()), std::make_move_iterator(drained.end()));
  }
  for (auto& r : recorders) r.join();
  EXPECT_TRUE(ctx.drain_events().empty());

  // next[t] is the index expected next from thread t: after "2:14" the next event from thread 2
  // must be "2:15".
  std::vector<int> next(kThreads, 0);
  for (const auto& event : all) {
    const std::string text = message_of(event);
    const int thread = std::stoi(text.substr(0, text.find(':')));
    const int index = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(index, next[thread]++);
  }
}

TEST(ContextFragment, SortsByOrderThenNameKeepingContributionOrder) {
  std::vector<ContextFragment> fragments = {
      {"environment", "env", 50},  {"b", "first b", 0},     {"identity", "id", -100},
      {"a", "a", 0},               {"b", "second b", 0},    {"\xC3\xA9", "non-ascii sorts after z", 0},
      {"z", "z", 0},
  };
  sort_fragments(fragments);
  std::vector<std::string> texts;
  for (const auto& f : fragments) texts.push_back(f.text);
  // -100 sorts first and 50 last; within order 0 the names compare byte by byte, so the two "b"
  // fragments keep their order and the name whose leading byte is above every ASCII byte comes
  // after "z".
  EXPECT_EQ(texts, (std::vector<std::string>{"id", "a", "first b", "second b", "z", "non-ascii sorts after z", "env"}));
}

}  // namespace
}  // namespace vesk::plugin_api
