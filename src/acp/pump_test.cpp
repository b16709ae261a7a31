/*
 * Drives the update pump over a wire pair and reads back the JSON-RPC lines it writes. PumpRun
 * starts a pump whose passes run on a TaskGroup and feeds it updates through a channel. Its finish
 * closes that channel and waits for the pump to drain and end. The tests cover permission replies,
 * the version-2 request shape, failed turns, tool results and hosted calls, dropped updates, and
 * how vesk's own notices stay apart from the agent's text.
 */
#include "acp/pump.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// This holds the fake conversation, the wire, the entry and the sender of updates. The entry owns
// the receiver of turn ends, so stop reasons handed on by the pump can be read back from it.
struct PumpRun {
  // As the server starts it: a version-2 editor always presents notices.
  explicit PumpRun(Version version) : PumpRun(version, version == Version::v2) {}
  PumpRun(Version version, bool notices, std::vector<std::string> told_first = {}) {
    // The sender is kept in an optional so finish can drop it, which closes the channel.
    auto [tx, rx] = support::channel<Update>();
    updates.emplace(std::move(tx));
    auto [ends_tx, ends_rx] = support::channel<protocol::StopReason>();
    // "/w" is the working directory that describe uses, so relative paths in tool calls resolve
    // under it.
    entry = std::make_shared<Entry>(conversation, "/w", std::vector<provider_api::ModelInfo>{},
                                    std::vector<SandboxMode>{}, Selected{}, std::move(ends_rx), nullptr);
    PumpInputs inputs{.version = version,
                      .session_id = "s1",
                      .entry = entry,
                      .updates = std::move(rx),
                      .turn_ends = std::move(ends_tx),
                      .connection = wire.connection.get(),
                      .notices = notices,
                      .told_first = std::move(told_first),
                      .stop = {}};
    // Each pass is spawned on the TaskGroup so finish can wait for all of them. A false result
    // would mean the first pass found no thread.
    EXPECT_TRUE(start_pump(std::move(inputs),
                           [this](std::function<void()> pass) { return passes.spawn(std::move(pass)); }));
  }
  // Tests that never call finish still close the stream and wait for the pump here.
  ~PumpRun() { finish(); }
  void send(Update update) { (void)updates->send(std::move(update)); }
  void finish() {
    // Dropping the only sender closes the channel. The pump then handles what is queued, sees the
    // channel closed, and ends.
    updates.reset();
    // The time bound turns a pump that never ends into a failure instead of a hang.
    EXPECT_TRUE(passes.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  }
  // The stop reasons handed on, once the pump has ended.
  std::vector<protocol::StopReason> stop_reasons() {
    // Finishing first means every TurnFinished has been handled. Because the pump's end lets go of
    // its inputs, which include the sender of turn ends, the loop below stops instead of blocking.
    finish();
    std::vector<protocol::StopReason> out;
    while (auto r = entry->stop_reasons.recv()) out.push_back(*r);
    return out;
  }

  // The tests read the permission answers it records as pairs of request id and answer.
  std::shared_ptr<testing::RecordingConversation> conversation = std::make_shared<testing::RecordingConversation>();
  testing::WirePair wire;
  std::shared_ptr<Entry> entry;
  std::optional<support::Sender<Update>> updates;
  TaskGroup passes;
};

// "write_file" is in the edit row, and its relative path resolves to "/w/a.txt".
protocol::ToolCall write_call() {
  return {protocol::ToolCallId("call_1"), "write_file", Json::parse(R"({"path":"a.txt"})")};
}

// Only an outcome of "selected" with the option "allow" or "allow-always" allows. Any other
// option, a cancelled outcome, a non-object result or an error reply becomes Deny.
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
    // Nothing else is sent, so the i-th line is the i-th request. The ids "perm-i" let the answers
    // be matched below.
    run.send(Update{Update::PermissionRequested{{"perm-" + std::to_string(i)}, write_call(), "it writes"}});
    const Json asked = run.wire.message(i);
    // In version 1 the tool call's title is the shown title, then ": ", then the reason.
    EXPECT_EQ(asked["params"]["toolCall"]["title"], "write_file: a.txt: it writes");
    EXPECT_EQ(asked["params"]["toolCall"]["kind"], "edit");
    // The reply echoes the request's id so the connection can pair it with the waiting request.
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
  // The subject carries the plain title, while the top-level title adds ": " and the reason. With
  // an empty reason that leaves a trailing ": ". The options come in the order allow,
  // allow-always, deny.
  EXPECT_EQ(asked["params"].dump(),
            R"({"sessionId":"s1","title":"write_file: a.txt: ","subject":{"type":"tool_call","toolCallId":"call_1",)"
            R"("title":"write_file: a.txt","kind":"edit","rawInput":{"path":"a.txt"}},"options":[)"
            R"({"optionId":"allow","name":"Allow once","kind":"allow_once"},)"
            R"({"optionId":"allow-always","name":"Allow for the rest of this session","kind":"allow_always"},)"
            R"({"optionId":"deny","name":"Deny","kind":"reject_once"}]})");
  // With the input closed the request gets no reply, and a missing reply is taken as Deny.
  run.wire.close_input();  // no reply can come: a denial
  run.finish();
  ASSERT_EQ(run.conversation->answers.size(), 1u);
  EXPECT_EQ(run.conversation->answers[0].second, PermissionAnswer::Deny);
}

// A failure sends only the error chunk (version 1 sends no state) and hands on no stop reason. So
// the only one read back is the ToolUse from the following TurnFinished.
TEST(Pump, AFailedTurnLeavesNoStopReasonForTheNextPrompt) {
  PumpRun run(Version::v1);
  run.send(Update{Update::Failed{"the vendor said no"}});
  run.send(Update{Update::TurnFinished{protocol::StopReason::ToolUse}});
  EXPECT_EQ(run.wire.message(0)["params"]["update"]["content"]["text"], "error: the vendor said no");
  EXPECT_THAT(run.stop_reasons(), ElementsAre(protocol::StopReason(protocol::StopReason::ToolUse)));
}

// Version 2 is used here. UsageReported and SessionReset fall to the handler that sends nothing,
// which is why only five lines are written.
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
  // The status is "failed" because it is not Ok, and each text block becomes one content entry, in
  // order.
  EXPECT_EQ(run.wire.line(0),
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","content":[{"type":"content","content":{"type":"text","text":"no"}},{"type":"content","content":{"type":"text","text":"really"}}]}}})");
  // A hosted call with no query gets the bare name as its title. Only version 1 adds a kind.
  EXPECT_EQ(run.wire.message(1)["params"]["update"].dump(),
            R"({"sessionUpdate":"tool_call_update","toolCallId":"hosted:web_search","title":"web_search","status":"completed"})");
  EXPECT_EQ(run.wire.message(2)["params"]["update"]["title"], "web_search: cats");
  // An empty failure message is still sent, as "error: ".
  EXPECT_EQ(run.wire.message(3)["params"]["update"]["content"]["text"], "error: ");
  // No TurnStarted came, so the turn counter is still 0, and version 2 always puts message ids on
  // chunks.
  EXPECT_EQ(run.wire.message(3)["params"]["update"]["messageId"], "0-agent");
  // After the error chunk, version 2 sends an idle state whose stop reason is the refusal built
  // from the message.
  EXPECT_EQ(run.wire.message(4)["params"]["update"].dump(),
            R"({"sessionUpdate":"state_update","state":"idle","stopReason":"refusal"})");
  EXPECT_EQ(run.wire.count(), 5u);
}

// What vesk tells the person never joins the agent's text: an editor that
// presents notices gets the protocol's notice, one that does not gets a
// message of vesk's own, with message ids that tell the two apart.
TEST(Pump, NoticesStayApartFromTheAgentsText) {
  // This text has two lines, so as a notice it splits into a title and a description.
  const std::string failed =
      "MCP server `failing` failed to initialize: it exited with status 3; its standard error ended with:\n"
      "  cannot open database";
  struct Case {
    Version version;
    bool notices;
  };
  // The cases are version 1 with notices, version 2 (which always has them), and version 1
  // without.
  for (const Case c : {Case{Version::v1, true}, Case{Version::v2, true}, Case{Version::v1, false}}) {
    SCOPED_TRACE(fmt::format("version {}, notices {}", static_cast<int>(c.version), c.notices));
    PumpRun run(c.version, c.notices);
    // This raises the turn counter to 1, and in version 2 it also sends a "running" state.
    run.send(Update{Update::TurnStarted{}});
    run.send(Update{Update::MessageChunk{"Hello"}});
    run.send(Update{Update::Notice{"waiting for MCP: failing, slow"}});
    // The trailing newline is trimmed by tell, so the description does not end with one.
    run.send(Update{Update::Notice{failed + "\n"}});
    run.send(Update{Update::MessageChunk{" world"}});
    // With one file left alone, the text uses the singular wording.
    run.send(Update{Update::UnfinishedRewind{std::nullopt, {"a.txt"}}});
    run.send(Update{Update::Notice{""}});
    run.finish();
    // Two chunks of text and three notices, after the turn's start in version 2.
    const std::size_t sent = c.version == Version::v2 ? 6 : 5;
    // Checking the last expected line first makes sure every line has arrived before they are
    // read.
    ASSERT_FALSE(run.wire.line(sent - 1).empty());
    // Grouping the text by message id shows that chunks sharing an id join up and that notices
    // never land in the agent's message.
    std::map<std::string, std::string> messages;  // agent text by message id
    std::vector<Json> notices;
    for (std::size_t i = 0; i < sent; ++i) {
      Json update = run.wire.message(i)["params"]["update"];
      if (update["sessionUpdate"] == "agent_message_chunk") {
        messages[update.value("messageId", "")] += update["content"]["text"].get<std::string>();
      } else if (update["sessionUpdate"] == "notice") {
        notices.push_back(std::move(update));
      }
    }
    // Version 1 with notices sends chunks with no messageId, so value() gives "". The other cases
    // get "1-agent" from turn 1.
    const std::string reply = c.version == Version::v1 && c.notices ? "" : "1-agent";
    if (c.notices) {
      EXPECT_THAT(messages, ElementsAre(std::pair(reply, "Hello world")));
      ASSERT_EQ(notices.size(), 3u);  // an empty notice says nothing
      EXPECT_EQ(notices[0].dump(),
                R"({"sessionUpdate":"notice","severity":"warning","title":"waiting for MCP: failing, slow"})");
      // The title is only the text before the first newline.
      EXPECT_EQ(notices[1]["title"],
                "MCP server `failing` failed to initialize: it exited with status 3; its "
                "standard error ended with:");
      // The description keeps the second line's leading spaces.
      EXPECT_EQ(notices[1]["description"], "  cannot open database");
      EXPECT_EQ(notices[2]["title"],
                "put back the files of a rewind that did not finish, but left 1 file as it is — changed since it "
                "began: a.txt");
    } else {
      EXPECT_TRUE(notices.empty());
      // Without notices, each one is its own message with the id "1-notice-N", where N counts from
      // 1. Its text is "vesk: " plus the trimmed text plus a single newline.
      EXPECT_THAT(messages, ElementsAre(std::pair("1-agent", "Hello world"),
                                        std::pair("1-notice-1", "vesk: waiting for MCP: failing, slow\n"),
                                        std::pair("1-notice-2", "vesk: " + failed + "\n"),
                                        std::pair("1-notice-3",
                                                  "vesk: put back the files of a rewind that did not finish, but left "
                                                  "1 file as it is — changed since it began: a.txt\n")));
    }
    // This checks that nothing beyond the expected lines was written.
    EXPECT_EQ(run.wire.count(), sent);
  }
}

// What the session's opening tells (where the editor's servers run) goes
// before anything the session sends, and as the editor shows notices.
TEST(Pump, WhatIsToldFirstGoesBeforeTheSessionsUpdates) {
  // The empty second entry is dropped by tell, so it sends nothing.
  const std::vector<std::string> told = {"MCP server `a` starts in /w and runs as you, with the network", ""};
  const std::string left =
      "put back the files of a rewind that did not finish, but left 1 file as it is — changed "
      "since it began: a.txt";
  {
    // In version 1 with notices, the told_first texts go out as notices before any queued update.
    PumpRun run(Version::v1, true, told);
    run.send(Update{Update::UnfinishedRewind{std::nullopt, {"a.txt"}}});
    run.finish();
    ASSERT_FALSE(run.wire.line(1).empty());
    EXPECT_EQ(run.wire.count(), 2u);  // an empty text says nothing
    EXPECT_EQ(run.wire.message(0)["params"]["update"].dump(),
              R"({"sessionUpdate":"notice","severity":"warning","title":")" + told[0] + R"("})");
    EXPECT_EQ(run.wire.message(1)["params"]["update"]["title"], left);
  }
  // Without notices the told text becomes a message of its own, with the id "0-notice-1", because
  // no turn has started.
  PumpRun run(Version::v1, false, told);
  // No update is sent, but the pump's pass still sends told_first before it sees the closed
  // channel.
  run.finish();
  ASSERT_FALSE(run.wire.line(0).empty());
  EXPECT_EQ(run.wire.message(0)["params"]["update"].dump(),
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"vesk: )" + told[0] +
                R"(\n"},"messageId":"0-notice-1"})");
}

// Files a putting back left as they were reach the editor; a report with
// nothing left alone says nothing.
TEST(Pump, FilesARewindLeftAloneAreToldToTheEditor) {
  // A version-1 run defaults to no notices, so the report arrives as an agent message.
  PumpRun run(Version::v1);
  // An empty list of files left alone sends nothing.
  run.send(Update{Update::UnfinishedRewind{std::nullopt, {}}});
  // With two files, the wording is plural and the files are listed, separated by commas.
  run.send(Update{Update::UnfinishedRewind{std::nullopt, {"a.txt", "d/b.txt"}}});
  run.finish();
  const Json update = run.wire.message(0)["params"]["update"];
  EXPECT_EQ(update["sessionUpdate"], "agent_message_chunk");
  EXPECT_EQ(update["content"]["text"],
            "vesk: put back the files of a rewind that did not finish, but left 2 files as they are — changed since it "
            "began: a.txt, d/b.txt\n");
  // One line in all confirms that the empty report sent nothing.
  EXPECT_EQ(run.wire.count(), 1u);
}

}  // namespace
}  // namespace vesk::acp
