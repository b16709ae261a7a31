/*
 * Tests messages_body_with_cache by comparing the serialized body text with body_text, so both key
 * order and values count. The cases cover the bare key set, how system text is joined, the
 * thinking budget taken from the effort and the token limit, how content blocks are converted and
 * adjacent roles merged, where the four cache breakpoints land, and how vendor parameters interact
 * with the computed keys. body_of always asks for a streaming body and defaults to no caching, and
 * with_messages fixes the model to "m" so that the expected strings stay short.
 */
#include "wire/messages_body.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "wire/body_parts.hpp"
#include "wire/test_fixtures.hpp"

namespace vesk::wire::messages {
namespace {

using protocol::ReasoningEffort;
using protocol::Role;
using provider_api::ModelRequest;
using provider_api::PromptCacheTtl;
using testing::call;
using testing::result;
using testing::text;

using json = nlohmann::ordered_json;

// Streaming is fixed to true, which is why every expected body carries "stream":true right after
// the model.
json body_of(const ModelRequest& r, PromptCacheTtl ttl = PromptCacheTtl::off) {
  return messages_body_with_cache(r, true, ttl);
}

ModelRequest with_messages(std::vector<protocol::Message> messages) {
  ModelRequest r;
  r.model = "m";
  r.messages = std::move(messages);
  return r;
}

TEST(MessagesBody, BareRequestHasTheFourKeys) {
  // An empty conversation still yields a messages array, and max_tokens falls back to
  // kDefaultMaxTokens when the request sets none.
  EXPECT_EQ(body_text(body_of(with_messages({}))), R"({"model":"m","stream":true,"max_tokens":4096,"messages":[]})");
}

TEST(MessagesBody, SystemTextJoinsInstructionsAndSystemMessages) {
  ModelRequest r = with_messages({});
  r.instructions = "";
  // An empty instructions string adds no system key at all, not an empty one.
  EXPECT_FALSE(body_of(r).contains("system"));
  r.instructions = "A";
  // The image block in a system message contributes no text and the parts are joined with a blank
  // line, so "A", "B", "C" become "A\n\nB\n\nC".
  r.messages.push_back({Role::system, {text("B"), protocol::ImageBlock{"x", "image/png"}, text("C")}});
  EXPECT_EQ(body_of(r)["system"], "A\n\nB\n\nC");
  r.instructions.reset();
  // Empty system text is skipped before joining, so no leading separator appears and the result is
  // just "B".
  r.messages = {{Role::system, {text(""), text("B")}}};
  EXPECT_EQ(body_of(r)["system"], "B");
}

TEST(MessagesBody, ThinkingBudgetFollowsEffortAndLimit) {
  struct Case {
    std::optional<std::uint32_t> max;
    std::optional<ReasoningEffort> effort;
    std::optional<float> temperature;
    const char* tail;  // everything after "messages":[]
  };
  // The budgets follow max_tokens minus kThinkingReserve where the limit is tight. With no limit,
  // 4096 - 1024 = 3072 for high. With 2047, 1023 falls under kMinThinkingBudget and thinking is
  // left out while temperature stays. With 2048, 1024 just qualifies and temperature disappears.
  // With 500 neither key appears. Under the 100000 limit, ultra gets the same 65536 as max.
  const Case cases[] = {
      {std::nullopt, ReasoningEffort::high, std::nullopt, R"("thinking":{"type":"enabled","budget_tokens":3072})"},
      {100000, ReasoningEffort::low, std::nullopt, R"("thinking":{"type":"enabled","budget_tokens":4096})"},
      {100000, ReasoningEffort::medium, std::nullopt, R"("thinking":{"type":"enabled","budget_tokens":8192})"},
      {100000, ReasoningEffort::xhigh, std::nullopt, R"("thinking":{"type":"enabled","budget_tokens":32768})"},
      {100000, ReasoningEffort::max, std::nullopt, R"("thinking":{"type":"enabled","budget_tokens":65536})"},
      {100000, ReasoningEffort::ultra, std::nullopt, R"("thinking":{"type":"enabled","budget_tokens":65536})"},
      {2047, ReasoningEffort::high, 0.5f, R"("temperature":0.5)"},
      {2048, ReasoningEffort::low, 0.5f, R"("thinking":{"type":"enabled","budget_tokens":1024})"},
      {500, ReasoningEffort::low, std::nullopt, ""},
      {std::nullopt, std::nullopt, 0.7f, R"("temperature":0.699999988079071)"},
      {std::nullopt, std::nullopt, std::nanf(""), R"("temperature":null)"},
  };
  for (const Case& c : cases) {
    ModelRequest r = with_messages({});
    r.max_output_tokens = c.max;
    r.reasoning_effort = c.effort;
    r.temperature = c.temperature;
    // The default mirrors kDefaultMaxTokens, because the body states max_tokens even when the
    // request leaves it unset.
    const std::string max = std::to_string(c.max.value_or(4096));
    // An empty tail means no key follows messages. Otherwise the tail is joined with a comma.
    const std::string tail = *c.tail ? std::string(",") + c.tail : "";
    EXPECT_EQ(body_text(body_of(r)), R"({"model":"m","stream":true,"max_tokens":)" + max + R"(,"messages":[])" + tail + "}")
        << max;
  }
}

TEST(MessagesBody, ConvertsBlocksAndMergesRoles) {
  struct Case {
    const char* name;
    std::vector<protocol::Message> messages;
    const char* wire;
  };
  // The expected wire shows a tool message becoming a user message that merges with the user text
  // after it, with results first. Denied and Error results carry is_error true while Cancelled
  // carries false. An assistant message holding a result is likewise sent as user, with the result
  // moved ahead of its text.
  const Case cases[] = {
      {"unsigned thinking dropped",
       {{Role::assistant, {protocol::ContentBlock::Thinking{"t", std::nullopt}, text("a")}}},
       R"([{"role":"assistant","content":[{"type":"text","text":"a"}]}])"},
      {"empty text message dropped", {{Role::assistant, {text("")}}}, "[]"},
      {"signed empty thinking dropped", {{Role::assistant, {protocol::ContentBlock::Thinking{"", "s"}}}}, "[]"},
      {"string arguments parsed",
       {{Role::assistant, {call("c", "f", R"({"path":"a"})")}}},
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":{"path":"a"}}]}])"},
      {"unparseable string kept",
       {{Role::assistant, {call("c", "f", "oops {")}}},
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":"oops {"}]}])"},
      {"results first, then the following user text",
       {{Role::tool,
         {result("a", protocol::ToolStatus::Denied, {text("no")}), result("b", protocol::ToolStatus::Cancelled, {})}},
        {Role::user, {text("next")}}},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"no","is_error":true},)"
       R"({"type":"tool_result","tool_use_id":"b","content":"","is_error":false},{"type":"text","text":"next"}]}])"},
      {"assistant text with a result becomes user, results first",
       {{Role::assistant, {text("a"), result("r", protocol::ToolStatus::Error, {text("x")})}}},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"r","content":"x","is_error":true},)"
       R"({"type":"text","text":"a"}]}])"},
      {"consecutive assistants merge",
       {{Role::assistant, {text("a")}}, {Role::assistant, {text("b")}}},
       R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_text(body_of(with_messages(c.messages))["messages"]), c.wire) << c.name;
  }
}

// Where the cache markers land, as "path=marker" texts.
std::vector<std::string> markers(const json& body) {
  std::vector<std::string> out;
  if (body.contains("tools")) {
    for (std::size_t i = 0; i < body["tools"].size(); ++i) {
      if (body["tools"][i].contains("cache_control")) out.push_back("tools[" + std::to_string(i) + "]");
    }
  }
  // Only the array form of system is taken as marked; the marker itself sits inside its single
  // text element.
  if (body.contains("system") && body["system"].is_array()) out.push_back("system");
  const json& messages = body["messages"];
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const json& content = messages[m]["content"];
    for (std::size_t b = 0; b < content.size(); ++b) {
      if (content[b].contains("cache_control")) {
        out.push_back("messages[" + std::to_string(m) + "][" + std::to_string(b) + "]");
      }
    }
  }
  return out;
}

TEST(MessagesBody, CacheMarkersSpendFourBreakpointsFromTheEnd) {
  ModelRequest base = with_messages({});
  base.instructions = "sys";
  base.tools = {{"a", "", json::object()}, {"b", "", json::object()}};

  ModelRequest first = base;
  // After conversion these five messages stay five alternating turns, with the tool result at
  // index 2 as a user turn. The last tool and system take two of the four breakpoints, and the
  // last blocks of messages 3 and 4 take the other two.
  first.messages = {{Role::user, {text("u1")}},
                    {Role::assistant, {text("a1"), call("c", "a", json::object())}},
                    {Role::tool, {result("c", protocol::ToolStatus::Ok, {text("r")})}},
                    {Role::assistant, {text("a2")}},
                    {Role::user, {text("u2")}}};
  const json one_hour = body_of(first, PromptCacheTtl::one_hour);
  EXPECT_EQ(markers(one_hour),
            (std::vector<std::string>{"tools[1]", "system", "messages[3][0]", "messages[4][0]"}));
  // A one-hour TTL adds "ttl":"1h" next to the ephemeral type.
  EXPECT_EQ(body_text(one_hour["tools"][1]["cache_control"]), R"({"type":"ephemeral","ttl":"1h"})");
  EXPECT_EQ(body_text(one_hour["system"]),
            R"([{"type":"text","text":"sys","cache_control":{"type":"ephemeral","ttl":"1h"}}])");

  ModelRequest second = base;
  // Here the test expects only three markers: the last result block in message 2 is marked and the
  // assistant turn before it, which ends in a tool call, gets none.
  second.messages = {{Role::user, {text("u1")}},
                     {Role::assistant, {text("a1"), call("c", "a", json::object())}},
                     {Role::tool,
                      {result("c", protocol::ToolStatus::Ok, {text("r")}),
                       result("d", protocol::ToolStatus::Ok, {text("s")})}}};
  EXPECT_EQ(markers(body_of(second, PromptCacheTtl::one_hour)),
            (std::vector<std::string>{"tools[1]", "system", "messages[2][1]"}));

  // With no tools or system, the test expects markers on the last blocks of messages 2, 3 and 4,
  // including the image block at [4][1], and none on the first two messages.
  ModelRequest third = with_messages({{Role::user, {text("u1")}},
                                      {Role::assistant, {call("c", "a", json::object())}},
                                      {Role::tool, {result("c", protocol::ToolStatus::Ok, {text("r")})}},
                                      {Role::assistant, {text("a2")}},
                                      {Role::user, {text("u2"), protocol::ImageBlock{"AAAA", "image/png"}}}});
  const json five = body_of(third, PromptCacheTtl::five_minutes);
  EXPECT_EQ(markers(five), (std::vector<std::string>{"messages[2][0]", "messages[3][0]", "messages[4][1]"}));
  // The five-minute TTL gives a bare ephemeral marker with no ttl key.
  EXPECT_EQ(body_text(five["messages"][3]["content"][0]["cache_control"]), R"({"type":"ephemeral"})");

  // With caching off, no cache_control appears anywhere in the body text.
  EXPECT_EQ(body_text(body_of(first, PromptCacheTtl::off)).find("cache_control"), std::string::npos);
}

TEST(MessagesBody, VendorParametersComeBeforeMarkers) {
  ModelRequest r = with_messages({{Role::user, {text("u")}}});
  r.instructions = "sys";
  r.reasoning_effort = ReasoningEffort::high;
  // Vendor parameters overwrite max_tokens and system as given: the custom system array gets no
  // marker and stays where the computed system key would be. The thinking budget is still 3072,
  // which is the default 4096 minus the reserve, so it is derived before the vendor max_tokens of
  // 50000 applies. The message marker and the trailing thinking key remain.
  r.vendor_params = json{{"max_tokens", 50000}, {"system", json::array({"custom"})}};
  const json body = body_of(r, PromptCacheTtl::five_minutes);
  EXPECT_EQ(body_text(body),
            R"({"model":"m","stream":true,"max_tokens":50000,"system":["custom"],"messages":[{"role":"user",)"
            R"("content":[{"type":"text","text":"u","cache_control":{"type":"ephemeral"}}]}],)"
            R"("thinking":{"type":"enabled","budget_tokens":3072}})");
}

}  // namespace
}  // namespace vesk::wire::messages
