/*
 * Checks the exact JSON text that chat_completions_body produces, rendered through body_text, so
 * key order and number formatting are tested along with content. Each test builds a bare
 * ModelRequest with with_messages, sets the fields under test and compares the whole body against
 * a literal. The cases cover how each role's blocks become wire messages, the order of optional
 * keys, how vendor parameters merge into the body, and which request fields leave the body
 * unchanged.
 */
#include "wire/chat_completions_body.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "wire/body_parts.hpp"
#include "wire/test_fixtures.hpp"

namespace vesk::wire::chat_completions {
namespace {

using protocol::Role;
using provider_api::ModelRequest;
using testing::call;
using testing::result;
using testing::text;

// Always renders with stream set to true, so every expected string carries the stream keys that
// kTail holds.
std::string body_of(const ModelRequest& r) { return body_text(chat_completions_body(r, true)); }

// Only the model "m" and the given messages are set, so the body holds nothing beyond them and the
// stream keys.
ModelRequest with_messages(std::vector<protocol::Message> messages) {
  ModelRequest r;
  r.model = "m";
  r.messages = std::move(messages);
  return r;
}

// kHead and kTail enclose the messages array of such a request; each case gives only what sits
// between the brackets, and an empty string means an empty array.
constexpr const char* kHead = R"({"model":"m","messages":[)";
constexpr const char* kTail = R"(],"stream":true,"stream_options":{"include_usage":true}})";

TEST(ChatCompletionsBody, ConvertsMessagesByRole) {
  struct Case {
    const char* name;
    std::vector<protocol::Message> messages;
    const char* wire;  // the "messages" array contents
  };
  // The cases show that a system message keeps only its text, joined with no separator, and is
  // dropped when it has none. Each tool result becomes its own "tool" message placed ahead of the
  // rest of its message. Assistant content is a plain string, empty when there is no text. Result
  // content joins text and thinking and drops images. Text under the tool role goes out as a user
  // message.
  const Case cases[] = {
      {"empty", {}, ""},
      {"system image only", {{Role::system, {protocol::ImageBlock{"AAAA", "image/png"}}}}, ""},
      {"system texts joined", {{Role::system, {text("a"), text("b")}}}, R"({"role":"system","content":"ab"})"},
      {"assistant call without text",
       {{Role::assistant, {call("c1", "bash", {{"cmd", "ls"}})}}},
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
       R"({"name":"bash","arguments":"{\"cmd\":\"ls\"}"}}]})"},
      {"string arguments sent as they stand",
       {{Role::assistant, {call("c1", "bash", "not json {")}}},
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
       R"({"name":"bash","arguments":"not json {"}}]})"},
      {"empty assistant still sent", {{Role::assistant, {}}}, R"({"role":"assistant","content":""})"},
      {"two results, no user message",
       {{Role::tool,
         {result("a", protocol::ToolStatus::Ok, {text("1")}), result("b", protocol::ToolStatus::Denied, {})}}},
       R"({"role":"tool","tool_call_id":"a","content":"1"},{"role":"tool","tool_call_id":"b","content":""})"},
      {"result before user text",
       {{Role::user, {text("hi"), result("a", protocol::ToolStatus::Ok, {text("ok")})}}},
       R"({"role":"tool","tool_call_id":"a","content":"ok"},{"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {"result text joins text and thinking only",
       {{Role::tool,
         {result("a", protocol::ToolStatus::Ok,
                 {text("ok"), protocol::ContentBlock::Thinking{"x", std::nullopt},
                  protocol::ImageBlock{"AAAA", "image/png"}})}}},
       R"({"role":"tool","tool_call_id":"a","content":"okx"})"},
      {"image as data url",
       {{Role::user, {protocol::ImageBlock{"AAAA", "image/png"}}}},
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})"},
      {"tool role text becomes user",
       {{Role::tool, {text("note"), protocol::ContentBlock::Thinking{"t", "sig"}}}},
       R"({"role":"user","content":[{"type":"text","text":"note"},{"type":"text","text":"t"}]})"},
      {"assistant results follow it",
       {{Role::assistant, {text("a"), result("r", protocol::ToolStatus::Ok, {text("x")})}}},
       R"({"role":"assistant","content":"a"},{"role":"tool","tool_call_id":"r","content":"x"})"},
  };
  // The case name goes into the failure message, so a mismatch says which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(body_of(with_messages(c.messages)), std::string(kHead) + c.wire + kTail) << c.name;
  }
}

// An empty instructions string still adds a system message with empty content. The optional keys
// follow stream_options in the order max_tokens, temperature, reasoning_effort.
TEST(ChatCompletionsBody, OptionalKeysFollowInOrder) {
  ModelRequest r = with_messages({});
  r.instructions = "";
  r.max_output_tokens = 100;
  r.temperature = 0.2f;
  r.reasoning_effort = protocol::ReasoningEffort::xhigh;
  // The temperature is the float 0.2f widened to double, which is why it prints as
  // 0.20000000298023224 and not as 0.2.
  EXPECT_EQ(body_of(r),
            R"({"model":"m","messages":[{"role":"system","content":""}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"max_tokens":100,"temperature":0.20000000298023224,)"
            R"("reasoning_effort":"xhigh"})");
  // A NaN temperature cannot be a JSON number, so the key is kept with a null value.
  r.temperature = std::nanf("");
  EXPECT_NE(body_of(r).find(R"("temperature":null)"), std::string::npos);
}

// A vendor key that already exists overwrites the value where it stands ("model" stays first,
// "stream" stays third). A new key such as top_p is appended at the end.
TEST(ChatCompletionsBody, VendorParametersReplaceInPlaceOrAppend) {
  ModelRequest r = with_messages({});
  r.vendor_params = nlohmann::ordered_json{{"stream", false}, {"top_p", 0.5}, {"model", "other"}};
  EXPECT_EQ(body_of(r),
            R"({"model":"other","messages":[],"stream":false,"stream_options":{"include_usage":true},"top_p":0.5})");
  // The vendor's stream_options object comes out exactly as given, and no include_usage key
  // survives beside its "x".
  r.vendor_params = nlohmann::ordered_json{{"stream_options", {{"x", 1}}}};
  EXPECT_EQ(body_text(chat_completions_body(r, false)),
            R"({"model":"m","messages":[],"stream":false,"stream_options":{"x":1}})");
}

// The session id and the service tier do not reach this body: clearing one and changing the other
// leaves the rendered text of the rich fixture identical.
TEST(ChatCompletionsBody, SessionAndTierDoNotChangeTheBody) {
  ModelRequest a = testing::rich_request();
  ModelRequest b = a;
  b.session_id.reset();
  b.service_tier = provider_api::ServiceTier::flex;
  EXPECT_EQ(body_of(a), body_of(b));
}

}  // namespace
}  // namespace vesk::wire::chat_completions
