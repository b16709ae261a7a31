#include "acp/pump.hpp"

#include <chrono>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acp/fake_conversation_test_util.hpp"
#include "acp/task_group.hpp"
#include "acp/wire_pair_test_util.hpp"

namespace vesk::acp {
namespace {

using conversation::PermissionAnswer;
using conversation::Update;
using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

struct PumpRun {
  explicit PumpRun(Version version) {
    auto [tx, rx] = support::channel<Update>();
    updates.emplace(std::move(tx));
    auto [ends_tx, ends_rx] = support::channel<protocol::StopReason>();
    entry = std::make_shared<Entry>(conversation, "/w", std::vector<provider_api::ModelInfo>{},
                                    std::vector<SandboxMode>{}, Selected{}, std::move(ends_rx), nullptr);
    PumpInputs inputs{.version = version,
                      .session_id = "s1",
                      .entry = entry,
                      .updates = std::move(rx),
                      .turn_ends = std::move(ends_tx),
                      .connection = wire.connection.get(),
                      .stop = {}};
    EXPECT_TRUE(start_pump(std::move(inputs),
                           [this](std::function<void()> pass) { return passes.spawn(std::move(pass)); }));
  }
  ~PumpRun() { finish(); }
  void send(Update update) { (void)updates->send(std::move(update)); }
  void finish() {
    updates.reset();
    EXPECT_TRUE(passes.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  }
  // The stop reasons handed on, once the pump has ended.
  std::vector<protocol::StopReason> stop_reasons() {
    finish();
    std::vector<protocol::StopReason> out;
    while (auto r = entry->stop_reasons.recv()) out.push_back(*r);
    return out;
  }

  std::shared_ptr<testing::RecordingConversation> conversation = std::make_shared<testing::RecordingConversation>();
  testing::WirePair wire;
  std::shared_ptr<Entry> entry;
  std::optional<support::Sender<Update>> updates;
  TaskGroup passes;
};

protocol::ToolCall write_call() {
  return {protocol::ToolCallId("call_1"), "write_file", Json::parse(R"({"path":"a.txt"})")};
}

TEST(Pump, PermissionRepliesBecomeAnswersAndOnlyAClearAllowAllows) {
  struct Case {
    std::string reply;  // the JSON-RPC member after the id
    PermissionAnswer answer;
  };
  const std::vector<Case> cases = {
      {R"("result":{"outcome":{"outcome":"selected","optionId":"allow"}})", PermissionAnswer::AllowOnce},
      {R"("result":{"outcome":{"outcome":"selected","optionId":"allow-always"}})", PermissionAnswer::AllowAlways},
      {R"("result":{"outcome":{"outcome":"selected","optionId":"deny"}})", PermissionAnswer::Deny},
      {R"("result":{"outcome":{"outcome":"selected","optionId":"maybe"}})", PermissionAnswer::Deny},
      {R"("result":{"outcome":{"outcome":"cancelled"}})", PermissionAnswer::Deny},
      {R"("result":"allow")", PermissionAnswer::Deny},
      {R"("error":{"code":-32000,"message":"no"})", PermissionAnswer::Deny},
  };
  PumpRun run(Version::v1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    run.send(Update{Update::PermissionRequested{{"perm-" + std::to_string(i)}, write_call(), "it writes"}});
    const Json asked = run.wire.message(i);
    EXPECT_EQ(asked["params"]["toolCall"]["title"], "write_file: a.txt: it writes");
    EXPECT_EQ(asked["params"]["toolCall"]["kind"], "edit");
    run.wire.write("{\"jsonrpc\":\"2.0\",\"id\":" + asked["id"].dump() + "," + cases[i].reply + "}\n");
  }
  run.finish();
  ASSERT_EQ(run.conversation->answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run.conversation->answers[i].first, "perm-" + std::to_string(i));
    EXPECT_EQ(run.conversation->answers[i].second, cases[i].answer) << cases[i].reply;
  }
}

TEST(Pump, VersionTwoPermissionRequestsCarryTheTitleAndTheCallAsSubject) {
  PumpRun run(Version::v2);
  run.send(Update{Update::PermissionRequested{{"perm-1"}, write_call(), ""}});
  const Json asked = run.wire.message(0);
  EXPECT_EQ(asked["method"], "session/request_permission");
  EXPECT_EQ(asked["params"].dump(),
            R"({"sessionId":"s1","title":"write_file: a.txt: ","subject":{"type":"tool_call","toolCallId":"call_1",)"
            R"("title":"write_file: a.txt","kind":"edit","rawInput":{"path":"a.txt"}},"options":[)"
            R"({"optionId":"allow","name":"Allow once","kind":"allow_once"},)"
            R"({"optionId":"allow-always","name":"Allow for the rest of this session","kind":"allow_always"},)"
            R"({"optionId":"deny","name":"Deny","kind":"reject_once"}]})");
  run.wire.close_input();  // no reply can come: a denial
  run.finish();
  ASSERT_EQ(run.conversation->answers.size(), 1u);
  EXPECT_EQ(run.conversation->answers[0].second, PermissionAnswer::Deny);
}

TEST(Pump, AFailedTurnLeavesNoStopReasonForTheNextPrompt) {
  PumpRun run(Version::v1);
  run.send(Update{Update::Failed{"the vendor said no"}});
  run.send(Update{Update::TurnFinished{protocol::StopReason::ToolUse}});
  EXPECT_EQ(run.wire.message(0)["params"]["update"]["content"]["text"], "error: the vendor said no");
  EXPECT_THAT(run.stop_reasons(), ElementsAre(protocol::StopReason(protocol::StopReason::ToolUse)));
}

TEST(Pump, ToolResultsHostedCallsAndDroppedUpdates) {
  PumpRun run(Version::v2);
  protocol::ToolResult denied{protocol::ToolCallId("c1"), protocol::ToolStatus::Denied,
                              {protocol::ContentBlock::text("no"), protocol::ContentBlock::text("really")}, std::nullopt};
  run.send(Update{Update::UsageReported{}});
  run.send(Update{Update::SessionReset{}});
  run.send(Update{Update::ToolCallFinished{denied}});
  run.send(Update{Update::HostedToolCall{"web_search", std::nullopt}});
  run.send(Update{Update::HostedToolCall{"web_search", "cats"}});
  run.send(Update{Update::Failed{""}});
  run.finish();
  EXPECT_EQ(run.wire.line(0),
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","content":[{"type":"content","content":{"type":"text","text":"no"}},{"type":"content","content":{"type":"text","text":"really"}}]}}})");
  EXPECT_EQ(run.wire.message(1)["params"]["update"].dump(),
            R"({"sessionUpdate":"tool_call_update","toolCallId":"hosted:web_search","title":"web_search","status":"completed"})");
  EXPECT_EQ(run.wire.message(2)["params"]["update"]["title"], "web_search: cats");
  EXPECT_EQ(run.wire.message(3)["params"]["update"]["content"]["text"], "error: ");
  EXPECT_EQ(run.wire.message(3)["params"]["update"]["messageId"], "0-agent");
  EXPECT_EQ(run.wire.message(4)["params"]["update"].dump(),
            R"({"sessionUpdate":"state_update","state":"idle","stopReason":"refusal"})");
  EXPECT_EQ(run.wire.count(), 5u);
}

// A notice is a message of the session's own, apart from the agent's reply,
// in both versions.
TEST(Pump, NoticesAreMessagesOfTheirOwn) {
  for (const Version version : {Version::v1, Version::v2}) {
    PumpRun run(version);
    run.send(Update{Update::MessageChunk{"done"}});
    run.send(Update{Update::Notice{".git/config changed"}});
    run.send(Update{Update::Notice{"no snapshot"}});
    run.finish();
    const Json first = run.wire.message(1)["params"]["update"];
    EXPECT_EQ(first["sessionUpdate"], "agent_message_chunk");
    EXPECT_EQ(first["content"]["text"], "vesk: .git/config changed\n");
    EXPECT_EQ(run.wire.message(2)["params"]["update"]["content"]["text"], "vesk: no snapshot\n");
    if (version == Version::v2) {
      const Json reply = run.wire.message(0)["params"]["update"]["messageId"];
      const Json second = run.wire.message(2)["params"]["update"]["messageId"];
      EXPECT_NE(first["messageId"], reply);
      EXPECT_NE(first["messageId"], second);
    }
    EXPECT_EQ(run.wire.count(), 3u);
  }
}

}  // namespace
}  // namespace vesk::acp
