/*
 * Tests rebuilding history from a log. Tables of event lists are checked against the expected
 * messages and the next user-turn number, and a recorded conversation is rebuilt whole. The last
 * test shows that the envelope-consuming overload moves message text: the buffer addresses are the
 * same as in the events.
 */
#include "core/history.hpp"

#include <gtest/gtest.h>

#include "core/rollout_test_conversation.hpp"

namespace vesk::core {
namespace {

using namespace testing;
namespace ev = protocol::events;
using protocol::Message;
using protocol::Role;

// The turn id every event carries; rebuilding never reads it.
const protocol::TurnId kTurn = turn_id("0199d2a3-7b20-7000-8000-000000000001");

Message user(std::string text) { return Message::of_text(Role::user, std::move(text)); }
Message assistant(std::string text) { return Message::of_text(Role::assistant, std::move(text)); }
// Each result becomes one content block, in order, the same shape rebuilding gives a run of
// results.
Message tools(std::vector<protocol::ToolResult> results) {
  Message m{Role::tool, {}};
  for (auto& r : results) m.content.emplace_back(std::move(r));
  return m;
}

TEST(HistoryFromLog, RebuildsFromTheLatestSnapshotOrFromTheStart) {
  const auto r1 = tool_result("c1", "one");
  // A Denied result shows that a result's status is kept as it is.
  const auto r2 = tool_result("c2", "two", protocol::ToolStatus::Denied);
  struct Case {
    std::string name;
    std::vector<protocol::SessionEvent> events;
    std::vector<Message> history;
  };
  // In the rewind case, "old" is dropped because replay starts after the latest snapshot. In the
  // last case, the request with no messages is not a snapshot, and Compacted, Checkpoint and Error
  // are skipped, leaving only the first request's message and the context message.
  const std::vector<Case> cases = {
      {"no snapshot replays from the first event",
       {ev::SessionStart{"/", "p", "m", std::nullopt}, ev::TurnStart{kTurn, user("a"), std::nullopt},
        ev::ModelResponse{kTurn, assistant("b"), {}, {}}, ev::TurnEnd{kTurn, {}, {}}},
       {user("a"), assistant("b")}},
      {"two results between replies become one tool message",
       {ev::ModelRequest{kTurn, {user("a")}, {}, std::nullopt, std::nullopt, std::nullopt},
        ev::ModelResponse{kTurn, assistant("calls"), {}, {}}, ev::ToolCallStart{kTurn, tool_call("c1", "t", {})},
        ev::ToolCallEnd{kTurn, r1}, ev::ToolCallEnd{kTurn, r2}, ev::ModelResponse{kTurn, assistant("done"), {}, {}}},
       {user("a"), assistant("calls"), tools({r1, r2}), assistant("done")}},
      {"results at the very end close a final tool message",
       {ev::TurnStart{kTurn, user("a"), std::nullopt}, ev::ModelResponse{kTurn, assistant("c"), {}, {}},
        ev::ToolCallEnd{kTurn, r1}},
       {user("a"), assistant("c"), tools({r1})}},
      {"a rewind's history followed by a turn start",
       {ev::TurnStart{kTurn, user("old"), std::nullopt},
        ev::Rewound{protocol::RewindScope::conversation, std::vector{user("x"), assistant("y"), user("z")}, "p", 2,
                    {}, std::nullopt, std::nullopt},
        ev::TurnStart{kTurn, user("new"), std::nullopt}},
       {user("x"), assistant("y"), user("z"), user("new")}},
      {"later requests without messages and compaction records add nothing",
       {ev::ModelRequest{kTurn, {user("s")}, {}, std::nullopt, std::nullopt, std::nullopt},
        ev::Compacted{kTurn, user("summary"), 3}, ev::ModelRequest{kTurn, {}, {}, std::nullopt, std::nullopt, std::nullopt},
        ev::ContextMessage{kTurn, "ctx", user("context")}, ev::Checkpoint{kTurn, 0, "s"},
        ev::Error{kTurn, "e"}},
       {user("s"), user("context")}},
  };
  // The case name in the message tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(history_from_log(c.events), c.history) << c.name;
}

TEST(HistoryFromLog, TheNumberingGoesOnFromTheRecordThatStartsTheHistory) {
  auto envelopes = [](std::vector<protocol::SessionEvent> events) {
    std::vector<protocol::SessionEventEnvelope> out;
    for (auto& e : events) out.push_back({"t", std::move(e)});
    return out;
  };
  struct Case {
    std::string name;
    std::vector<protocol::SessionEventEnvelope> log;
    std::optional<std::uint64_t> next;
  };
  // First row: 5 plus the two user messages replayed after the request ("c" and "context") gives
  // 7, and the assistant reply does not count. Second row: the later rewind's 4 wins over the
  // request's 9. Third row: a request naming no number gives none even with a turn after it.
  const std::vector<Case> cases = {
      {"a request after compaction, then a turn with context",
       envelopes({ev::ModelRequest{kTurn, {user("summary"), user("a")}, {}, std::nullopt, std::nullopt, 5},
                  ev::ModelResponse{kTurn, assistant("b"), {}, {}}, ev::TurnStart{kTurn, user("c"), std::nullopt},
                  ev::ContextMessage{kTurn, "ctx", user("context")}}),
       7},
      {"a rewind's history",
       envelopes({ev::ModelRequest{kTurn, {user("a")}, {}, std::nullopt, std::nullopt, 9},
                  ev::Rewound{protocol::RewindScope::both, std::vector{user("a")}, "p", 2, {}, std::nullopt, 4}}),
       4},
      {"lines written before the numbering was", envelopes({ev::ModelRequest{kTurn, {user("a")}, {}, std::nullopt,
                                                                              std::nullopt, std::nullopt},
                                                            ev::TurnStart{kTurn, user("b"), std::nullopt}}),
       std::nullopt},
      {"no record to start from", envelopes({ev::TurnStart{kTurn, user("a"), std::nullopt}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rebuild_history(c.log).next_user_turn, c.next) << c.name;
}

// The recorded fixture holds the events and the history they must rebuild to.
TEST(HistoryFromLog, RebuildsTheRecordedConversation) {
  Conversation conversation;
  EXPECT_EQ(history_from_log(conversation.events()), conversation.history());
}

// Envelopes given up move their messages into the history: a resumed long
// reply is held once.
TEST(HistoryFromLog, EnvelopesGivenUpMoveTheirMessagesIntoTheHistory) {
  Conversation conversation;
  std::vector<protocol::SessionEventEnvelope> log;
  for (auto& e : conversation.events()) log.push_back({"t", std::move(e)});
  // These become the latest snapshot and its reply, so the rebuilt history holds exactly these two
  // messages.
  log.push_back({"t", ev::ModelRequest{kTurn, {user(std::string(64, 's'))}, {}, std::nullopt, std::nullopt, 3}});
  log.push_back({"t", ev::ModelResponse{kTurn, assistant(std::string(64, 'r')), {}, {}}});
  // The copy made from a const span is the reference for the moved rebuild.
  const auto copied = rebuild_history(std::span<const protocol::SessionEventEnvelope>(log));
  const auto text_of = [](const Message& m) {
    return m.content[0].get_if<protocol::ContentBlock::Text>()->text.data();
  };
  // The buffer addresses are taken before the log is given up, to compare with the moved history.
  const char* snapshot = text_of(std::get<ev::ModelRequest>(log[log.size() - 2].event).messages[0]);
  const char* reply = text_of(std::get<ev::ModelResponse>(log.back().event).message);
  const auto taken = rebuild_history(std::move(log));
  EXPECT_EQ(taken.history, copied.history);
  EXPECT_EQ(taken.next_user_turn, copied.next_user_turn);
  ASSERT_EQ(taken.history.size(), 2u);
  // The same address means the text was moved out of the event rather than copied.
  EXPECT_EQ(text_of(taken.history[0]), snapshot);
  EXPECT_EQ(text_of(taken.history[1]), reply);
}

}  // namespace
}  // namespace vesk::core
