// One whole turn driven only through the Conversation interface, with the
// real wire client streaming from the scripted vendor server on loopback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/local_conversation.hpp"
#include "core/test_fakes.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"
#include "wire/wire_client.hpp"

namespace vesk::conversation {
namespace {

namespace ts = vesk::test_support;
using provider_api::WireFormat;

// A fixed bearer credential that never asks to refresh after an unauthorized answer.
class TestKey final : public auth_api::AuthProvider {
 public:
  std::string_view id() const override { return "api-key"; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return auth_api::AuthHeaders::bearer("sk-test");
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }
};

// A provider that sends every request through the real wire client, in the chat completions
// format, to the given base URL; it lists no models.
class WireOnly final : public provider_api::ModelProvider {
 public:
  explicit WireOnly(std::string base_url)
      : client_(wire::WireClient::create(base_url, std::make_shared<TestKey>())),
        info_{"vendor", "Vendor", std::move(base_url), {}, {}, {}, WireFormat::ChatCompletions} {}
  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(provider_api::ModelRequest request,
                                                                                  support::CancelToken cancel) override {
    return client_.stream(info_.wire, std::move(request), std::move(cancel));
  }
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken) override {
    return std::vector<provider_api::ModelInfo>{};
  }

 private:
  wire::WireClient client_;
  provider_api::ProviderInfo info_;
};

TEST(WireConversation, AToolTurnArrivesAsOneOrderedStreamOfUpdates) {
  ts::ScriptedServer server;
  ts::ModelReply calls;
  // The tool call's arguments arrive split across two chunks, so the client must join them before
  // they can be parsed.
  calls.parts = {ts::text({"Reading."}), ts::tool_call("call_1", "read", {"{\"path\":", "\"a.txt\"}"})};
  calls.usage = ts::WireTokens{.input = 120, .output = 14, .cached = 100};
  // The tool-use stop makes the turn run the tool and then ask the model again; the second reply
  // ends the turn.
  calls.stop = ts::ReplyStop::tool_use;
  ts::ModelReply answer;
  answer.parts = {ts::text({"It ", "says hi."})};
  answer.usage = ts::WireTokens{.input = 150, .output = 3, .cached = 120};
  // The server answers requests in the order the replies were queued.
  server.enqueue(ts::stream_in("chat_completions", calls));
  server.enqueue(ts::stream_in("chat_completions", answer));

  core::testing::Rig rig;
  rig.config.approval_policy = ApprovalPolicy::never;
  auto read = std::make_shared<core::testing::FakeTool>("read", tool::ToolKind::Read);
  auto tools = std::make_shared<core::testing::Tools>();
  tools->list = {read};
  rig.extensions.add_tool_contributor(tools);
  auto builder = rig.builder();
  // The rig's scripted provider is swapped for the wire-backed one pointed at the loopback server.
  builder.provider = std::make_shared<WireOnly>(server.base_url() + "/v1");
  auto opened = local_with(std::move(builder), approvals());
  ASSERT_TRUE(opened.has_value());

  // The prompt completes only after the whole turn, so every update is already waiting in the
  // channel when this loop reads it.
  ASSERT_EQ(opened->conversation->prompt("what does a.txt say?").wait(), std::monostate{});
  std::vector<std::size_t> kinds;
  std::string said;
  for (;;) {
    auto update = opened->updates.recv();
    ASSERT_TRUE(update.has_value());
    // Records the variant index of each update, so the test checks their order rather than their
    // content.
    kinds.push_back(update->value.index());
    if (auto* chunk = std::get_if<Update::MessageChunk>(&update->value)) said += chunk->text;
    if (auto* call = std::get_if<Update::ToolCallStarted>(&update->value)) {
      EXPECT_EQ(call->call.name, "read");
      // The two argument fragments arrive as one parsed JSON object.
      EXPECT_EQ(call->call.arguments, support::JsonValue(nlohmann::ordered_json{{"path", "a.txt"}}));
    }
    if (auto* usage = std::get_if<Update::UsageReported>(&update->value)) {
      EXPECT_GT(usage->usage.input_tokens, 0u);
    }
    if (auto* end = std::get_if<Update::TurnFinished>(&update->value)) {
      EXPECT_EQ(end->stop_reason, protocol::StopReason::EndTurn);
      break;
    }
  }
  // Started; the first reply's text, its usage and its call; the call's result;
  // the answer's text and usage; finished.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 7, 3, 4, 1, 1, 7, 8}));
  // The text chunks of both replies are joined with no separator between them.
  EXPECT_EQ(said, "Reading.It says hi.");
  EXPECT_EQ(*read->runs, 1);
  // One request for each scripted reply: the first asked for the call, and the second sent the
  // call's result.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace vesk::conversation
