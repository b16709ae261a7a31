/*
 * Tests compaction on its own and through a session: the threshold boundary, the size estimate,
 * where the cut falls around tool results, how a session applies a summary or ignores a blank one,
 * and that rewind numbering survives compaction. Messages come from sized, so totals can be set
 * exactly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/compaction.hpp"
#include "core/test_fakes.hpp"

namespace vesk::core {
namespace {

using namespace testing;
using protocol::Message;
using protocol::Role;

// A message whose estimate is exactly `tokens`.
Message sized(Role role, std::uint64_t tokens) { return Message::of_text(role, std::string(tokens * 4, 'x')); }

TEST(Compaction, DueOnlyAboveTheThreshold) {
  struct Case {
    std::uint64_t total;
    bool due;
  };
  // The history totals c.total: the first message has c.total - 5 and five more have 1 each. The
  // threshold is 128000 * 80 / 100 = 102400, so 102400 is not due and 102401 is. Six messages with
  // four kept give a cut of 2.
  for (auto c : {Case{102400, false}, Case{102401, true}}) {
    std::vector<Message> h = {sized(Role::user, c.total - 5), sized(Role::assistant, 1), sized(Role::user, 1),
                              sized(Role::assistant, 1), sized(Role::user, 1), sized(Role::assistant, 1)};
    auto cut = compaction_cut(h, 128000, 80, 4);
    EXPECT_EQ(cut.has_value(), c.due) << c.total;
    if (c.due) {
      EXPECT_EQ(*cut, 2u);
    }
  }
}

TEST(Compaction, EstimateCountsTextImageAndToolCalls) {
  Message m;
  m.content.push_back(protocol::ContentBlock::text("0123456789"));
  m.content.emplace_back(protocol::ImageBlock{std::string(30, 'a'), "image/png"});
  // Ten text bytes plus a third of 30 image bytes make 20, and 20 / 4 is 5.
  EXPECT_EQ(estimate_tokens(m), 5u);
  Message call;
  call.content.emplace_back(
      protocol::ToolCall{protocol::ToolCallId("c"), "bash", nlohmann::ordered_json{{"command", "ls"}}});
  // "bash" is 4 bytes and the compact arguments {"command":"ls"} are 16, so 20 / 4 = 5.
  EXPECT_EQ(estimate_tokens(call), 5u);
}

TEST(Compaction, TheKeptPartNeverStartsWithAnOrphanedToolResult) {
  Message assistant_call;
  assistant_call.role = Role::assistant;
  assistant_call.content.emplace_back(protocol::ToolCall{protocol::ToolCallId("c"), "bash", nlohmann::ordered_json::object()});
  Message results;
  results.role = Role::tool;
  results.content.emplace_back(protocol::ToolResult{protocol::ToolCallId("c"), protocol::ToolStatus::Ok, {}, {}});
  std::vector<Message> h = {sized(Role::user, 200000), sized(Role::assistant, 1), sized(Role::user, 1),
                            assistant_call, results, sized(Role::assistant, 1), sized(Role::user, 1),
                            sized(Role::assistant, 1)};
  // Four kept would start at the tool results: the call goes with them.
  auto cut = compaction_cut(h, 128000, 80, 4);
  ASSERT_TRUE(cut);
  // Eight messages with four kept would cut at 4, which holds the results. The cut steps back to
  // 3, where their call is.
  EXPECT_EQ(*cut, 3u);
  // The summary request writes tool blocks as text.
  auto request = summary_request_messages({h.begin() + 3, h.begin() + 5});
  // Two copied messages plus the instruction make three. The tool message is sent as a user
  // message, and both tool blocks become text.
  ASSERT_EQ(request.size(), 3u);
  EXPECT_EQ(request[1].role, Role::user);
  EXPECT_TRUE(request[0].content[0].get_if<protocol::ContentBlock::Text>());
  EXPECT_TRUE(request[1].content[0].get_if<protocol::ContentBlock::Text>());
  EXPECT_EQ(request[2].text(), kSummaryInstruction);
}

TEST(Compaction, ASessionSummarisesTheOlderPartAtTheStartOfATurn) {
  struct Case {
    std::uint64_t first_tokens;
    bool compacts;
  };
  // With the new message (1 token) the history is just at, then one over, the threshold.
  for (auto c : {Case{102400 - 5, false}, Case{102400 - 4, true}}) {
    Rig rig;
    std::vector<Message> old = {sized(Role::user, c.first_tokens), sized(Role::assistant, 1), sized(Role::user, 1),
                                sized(Role::assistant, 1), sized(Role::assistant, 1)};
    rig.provider->scripts.push_back(text_reply("  notes  "));
    rig.provider->scripts.push_back(text_reply("answer"));
    rig.provider->scripts.push_back(text_reply("answer"));
    SessionBuilder b;
    b.config = rig.config;
    b.provider = rig.provider;
    b.transcript = rig.transcript;
    b.clock = rig.clock;
    auto session = *std::move(b).resume(protocol::SessionId::new_v7(), old).build();
    auto outcome = session->run_turn(sized(Role::user, 1));
    ASSERT_TRUE(outcome);
    auto compacted = rig.transcript->of<protocol::events::Compacted>();
    EXPECT_EQ(compacted.size(), c.compacts ? 1u : 0u) << c.first_tokens;
    if (c.compacts) {
      // Two messages are summarised away, which leaves the summary, four kept messages and the
      // reply. Without compaction, the five old messages, the new one and the reply make seven.
      EXPECT_EQ(compacted[0].removed_messages, 2u);
      // The summary text is kept as the model returned it, surrounding spaces included.
      EXPECT_EQ(session->history()[0].text(), "Summary of the earlier conversation:\n\n  notes  ");
      EXPECT_EQ(session->history().size(), 6u);  // summary, four kept, the reply
      EXPECT_EQ(rig.provider->requests[0].messages.back().text(), kSummaryInstruction);
      // The summary request is the first request sent, and it carries no instructions.
      EXPECT_FALSE(rig.provider->requests[0].instructions);
    } else {
      EXPECT_EQ(session->history().size(), 7u);
    }
  }
}

TEST(Compaction, ABlankSummaryLeavesTheHistoryAlone) {
  Rig rig;
  std::vector<Message> old = {sized(Role::user, 200000), sized(Role::assistant, 1), sized(Role::user, 1),
                              sized(Role::assistant, 1), sized(Role::assistant, 1)};
  // A summary made only of whitespace counts as blank, so no Compacted event is recorded and the
  // history keeps all seven messages.
  rig.provider->scripts.push_back(text_reply(" \n "));
  rig.provider->scripts.push_back(text_reply("answer"));
  SessionBuilder b;
  b.config = rig.config;
  b.provider = rig.provider;
  b.transcript = rig.transcript;
  auto session = *std::move(b).resume(protocol::SessionId::new_v7(), old).build();
  ASSERT_TRUE(session->run_turn(sized(Role::user, 1)));
  EXPECT_TRUE(rig.transcript->of<protocol::events::Compacted>().empty());
  EXPECT_EQ(session->history().size(), 7u);
}

TEST(RewindPoints, NumbersStayUniqueAcrossCompaction) {
  Rig rig;
  std::vector<Message> old = {sized(Role::user, 200000), sized(Role::assistant, 1), sized(Role::user, 1),
                              sized(Role::assistant, 1), sized(Role::assistant, 1)};
  rig.provider->scripts.push_back(text_reply("notes"));
  rig.provider->scripts.push_back(text_reply("answer"));
  SessionBuilder b;
  b.config = rig.config;
  b.provider = rig.provider;
  b.transcript = rig.transcript;
  auto session = *std::move(b).resume(protocol::SessionId::new_v7(), old).build();
  ASSERT_TRUE(session->run_turn(Message::of_text(Role::user, "third")));
  auto points = session->rewind_points();
  ASSERT_FALSE(points.empty());
  // The person's third message keeps number 2 although the history now holds
  // fewer user messages before it.
  EXPECT_EQ(points.back().prompt, "third");
  // The two earlier user messages are numbered 0 and 1, so the new prompt is 2 even after those
  // messages are summarised.
  EXPECT_EQ(points.back().user_turn, 2u);
}

}  // namespace
}  // namespace vesk::core
