/*
 * Tests responses_body by comparing serialized text exactly, so key order counts as much as
 * content. The cases cover a bare request, how message content turns into input items, omitted
 * limits, extra tools on their own, and the session, instruction, reasoning and vendor keys. Each
 * message case looks only at the "input" array of a streaming body with limits kept.
 */
#include "wire/responses_body.hpp"

#include <gtest/gtest.h>

#include "wire/body_parts.hpp"
#include "wire/test_fixtures.hpp"

namespace vesk::wire::responses {
namespace {

using protocol::Role;
using provider_api::ModelRequest;
using testing::call;
using testing::result;
using testing::text;
using json = nlohmann::ordered_json;

// The smallest request: model "m" and the given messages, with every optional field unset, so only
// the keys that are always written appear.
ModelRequest with_messages(std::vector<protocol::Message> messages) {
  ModelRequest r;
  r.model = "m";
  r.messages = std::move(messages);
  return r;
}

// With nothing optional set, only model, input, stream and store are written, and store is false.
TEST(ResponsesBody, BareRequestHasFourKeys) {
  EXPECT_EQ(body_text(responses_body(with_messages({}), true, false)),
            R"({"model":"m","input":[],"stream":true,"store":false})");
}

TEST(ResponsesBody, MessagesBecomeItemsWithTheMessageFirst) {
  struct Case {
    const char* name;
    std::vector<protocol::Message> messages;
    const char* input;
  };
  // The second case puts the result ahead of the text, yet the message item still comes first,
  // because append_message inserts it at the index it saved before the loop. The image case shows
  // that images stay input_image even in an assistant message. The last case shows that images are
  // left out of a result's joined output text.
  const Case cases[] = {
      {"assistant text then call",
       {{Role::assistant, {text("a"), call("c", "f", {{"k", 1}})}}},
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]},)"
       R"({"type":"function_call","call_id":"c","name":"f","arguments":"{\"k\":1}"}])"},
      {"result ahead of text still follows the message",
       {{Role::user, {result("c", protocol::ToolStatus::Ok, {text("r")}), text("t")}}},
       R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"t"}]},)"
       R"({"type":"function_call_output","call_id":"c","output":"r"}])"},
      {"tool results only",
       {{Role::tool,
         {result("a", protocol::ToolStatus::Ok, {text("1")}), result("b", protocol::ToolStatus::Error, {text("2")})}}},
       R"([{"type":"function_call_output","call_id":"a","output":"1"},)"
       R"({"type":"function_call_output","call_id":"b","output":"2"}])"},
      {"system message item",
       {{Role::system, {text("s")}}},
       R"([{"type":"message","role":"system","content":[{"type":"input_text","text":"s"}]}])"},
      {"thinking as output text, signature dropped, image in assistant",
       {{Role::assistant, {protocol::ContentBlock::Thinking{"t", "sig"}, protocol::ImageBlock{"AAAA", "image/png"}}}},
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"t"},)"
       R"({"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}])"},
      {"string arguments unchanged",
       {{Role::assistant, {call("c", "f", "raw")}}},
       R"([{"type":"function_call","call_id":"c","name":"f","arguments":"raw"}])"},
      {"result output joins text and thinking",
       {{Role::tool,
         {result("c", protocol::ToolStatus::Ok,
                 {text("ok"), protocol::ContentBlock::Thinking{"x", std::nullopt},
                  protocol::ImageBlock{"AAAA", "image/png"}})}}},
       R"([{"type":"function_call_output","call_id":"c","output":"okx"}])"},
      {"empty message", {{Role::user, {}}}, "[]"},
  };
  // The case name is printed with any mismatch, so a failing row can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(body_text(responses_body(with_messages(c.messages), true, false)["input"]), c.input) << c.name;
  }
}

TEST(ResponsesBody, LimitsOmittedForSubscriptions) {
  ModelRequest r = with_messages({});
  r.max_output_tokens = 100;
  r.temperature = 0.5f;
  // With omit_limits true the 100 and 0.5 both vanish; with false they follow store, in the order
  // they are written.
  EXPECT_EQ(body_text(responses_body(r, true, true)), R"({"model":"m","input":[],"stream":true,"store":false})");
  EXPECT_EQ(body_text(responses_body(r, true, false)),
            R"({"model":"m","input":[],"stream":true,"store":false,"max_output_tokens":100,"temperature":0.5})");
}

TEST(ResponsesBody, ExtraToolsAloneMakeTheToolList) {
  ModelRequest r = with_messages({});
  // No function tools are set, so this one extra tool alone makes the list non-empty, which is why
  // "tools" is written.
  r.extra_tools.push_back(json{{"type", "web_search"}, {"x", 1}});
  EXPECT_EQ(body_text(responses_body(r, true, false)["tools"]), R"([{"type":"web_search","x":1}])");
}

TEST(ResponsesBody, SessionInstructionsAndVendorKeys) {
  ModelRequest r = with_messages({});
  // The id is given in capitals but comes out lowercase in prompt_cache_key.
  r.session_id = protocol::SessionId::parse("0190F0E2-7C1A-7B3C-9D4E-5F6A7B8C9D0E");
  // An empty instructions string is still written; the key is left out only when instructions are
  // absent.
  r.instructions = "";
  r.reasoning_effort = protocol::ReasoningEffort::low;
  // The vendor "store":true replaces the false already written and keeps its position, while
  // "service_tier" is added at the end.
  r.vendor_params = json{{"store", true}, {"service_tier", "priority"}};
  EXPECT_EQ(body_text(responses_body(r, true, false)),
            R"({"model":"m","prompt_cache_key":"0190f0e2-7c1a-7b3c-9d4e-5f6a7b8c9d0e","input":[],"stream":true,)"
            R"("store":true,"instructions":"","reasoning":{"effort":"low"},"service_tier":"priority"})");
}

}  // namespace
}  // namespace vesk::wire::responses
