/*
 * Tests for the JSON reading and writing of the protocol's message types, and for the Message
 * helpers that pull text and tool calls out of a message's content blocks. Two helpers turn a JSON
 * text into one comparable string. rewrite reads the text and writes it back. refusal returns the
 * error message. Cases are tables of text and expected string, looped with the case attached to
 * any failure. The tests fix several rules: the written key order, which keys are dropped, which
 * inputs are refused and the exact error wording, the debug forms, move-out behaviour, deep copies
 * and saturating Usage addition.
 */
#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::protocol {
namespace {

namespace json = support::json;

// Reads `text` as a T and writes it back.
template <class T>
std::string rewrite(const std::string& text) {
  // On a failed read, the error message is returned with an "error: " prefix instead of
  // dereferencing the empty result. An unexpected refusal then shows up as a readable mismatch in
  // EXPECT_EQ.
  auto value = json::read_text<T>(text);
  if (!value) return "error: " + value.error().message;
  return json::to_text(*value);
}

// This is the mirror of rewrite. A refusal yields the bare error message. An accepted text yields
// "read: " plus its written form, so an input that should have failed cannot compare equal to an
// error string.
template <class T>
std::string refusal(const std::string& text) {
  auto value = json::read_text<T>(text);
  return value ? "read: " + json::to_text(*value) : value.error().message;
}

// The written form always puts "type" first and then the kind's own fields. Unknown keys such as
// cache_control are dropped. An optional field given as null (signature, value) is left out.
// Anything present is kept as given, including empty strings, null or string arguments, and the
// member order inside arguments.
TEST(Message, AcceptedFormsWriteBackInTheirOwnForm) {
  struct Case {
    const char* what;
    std::string text;
    std::string written;  // empty: the same as the text
  };
  // The nested case shows that tool_result content is read as ContentBlocks recursively. Its
  // statuses, array value and object value come back unchanged at both levels.
  const Case blocks[] = {
      {"type last", R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      {"extra keys dropped", R"({"type":"text","cache_control":{"x":1},"signature":"s","text":"hi"})",
       R"({"type":"text","text":"hi"})"},
      {"signature null", R"({"type":"thinking","text":"t","signature":null})", R"({"type":"thinking","text":"t"})"},
      {"signature kept", R"({"type":"thinking","text":"t","signature":"s"})", ""},
      {"empty image data", R"({"type":"image","data":"","media_type":"image/png"})", ""},
      {"null arguments", R"({"type":"tool_call","id":"c","name":"n","arguments":null})", ""},
      {"argument order kept", R"({"type":"tool_call","id":"c","name":"n","arguments":{"z":1,"a":2,"m":3}})", ""},
      {"string arguments", R"({"type":"tool_call","id":"c","name":"n","arguments":"{\"a\":1}"})", ""},
      {"value null", R"({"type":"tool_result","id":"c","status":"ok","content":[],"value":null})",
       R"({"type":"tool_result","id":"c","status":"ok","content":[]})"},
      {"nested result",
       R"({"type":"tool_result","id":"a","status":"error","content":[{"type":"tool_result","id":"b","status":"denied","content":[{"type":"text","text":"x"}],"value":[1]}],"value":{"k":false}})",
       ""},
      {"empty texts", R"({"type":"text","text":""})", ""},
  };
  // An empty written member means the text itself is expected back. The case name is streamed
  // after the check so a failure names the case.
  for (const auto& c : blocks) {
    EXPECT_EQ(rewrite<ContentBlock>(c.text), c.written.empty() ? c.text : c.written) << c.what;
  }

  // Message writes role before content whatever order the input uses.
  EXPECT_EQ(rewrite<Message>(R"({"content":[],"role":"tool"})"), R"({"role":"tool","content":[]})");
  // Read on its own, ToolCall ignores a "type" key. It writes id, name and arguments with no tag.
  EXPECT_EQ(rewrite<ToolCall>(R"({"arguments":{"b":[]},"name":"bash","id":"1","type":"ignored"})"),
            R"({"id":"1","name":"bash","arguments":{"b":[]}})");
  // A value of 0 is kept, unlike a null value, which is left out.
  EXPECT_EQ(rewrite<ToolResult>(R"({"id":"1","status":"cancelled","content":[],"value":0})"),
            R"({"id":"1","status":"cancelled","content":[],"value":0})");

  // This is the largest 64-bit unsigned value. It must survive reading and writing without passing
  // through a floating-point form.
  const std::string max = "18446744073709551615";
  const std::string usage = R"({"input_tokens":)" + max + R"(,"output_tokens":0,"cached_input_tokens":1,"reasoning_tokens":)" +
                            max + "}";
  EXPECT_EQ(rewrite<Usage>(usage), usage);
  // The read value is checked as well as the written text, so equal text cannot hide a wrong
  // number.
  EXPECT_EQ(json::read_text<Usage>(usage)->input_tokens, 18446744073709551615u);
}

// Each case pins the exact message. Tag and status words match case-sensitively, so "Text" and
// "OK" are refused. A repeated key is refused rather than one copy winning. Null is not accepted
// where a string is required. An error inside a nested block comes out unchanged, as in the
// missing `text` of the last case.
TEST(Message, RefusedForms) {
  const std::string block_words = "expected one of `text`, `image`, `thinking`, `tool_call`, `tool_result`";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case blocks[] = {
      {R"({"type":"Text","text":"x"})", "unknown variant `Text`, " + block_words},
      {R"({"type":"tool","text":"x"})", "unknown variant `tool`, " + block_words},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"text","type":"text","text":"x"})", "duplicate field `type`"},
      {R"({"type":"text","text":"x","text":"y"})", "duplicate field `text`"},
      {R"({"type":"thinking","signature":"s"})", "missing field `text`"},
      {R"({"type":"image","data":""})", "missing field `media_type`"},
      {R"({"type":"tool_call","id":"c","name":"n"})", "missing field `arguments`"},
      {R"({"type":"tool_result","id":"c","content":[]})", "missing field `status`"},
      {R"({"type":"tool_result","id":"c","status":"ok"})", "missing field `content`"},
      {R"({"type":"tool_result","id":"c","status":"ok","content":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"tool_result","id":"c","status":"OK","content":[]})",
       "unknown variant `OK`, expected one of `ok`, `error`, `denied`, `cancelled`"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"text","text":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"tool_call","id":null,"name":"n","arguments":1})", "invalid type: null, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
      {R"({"type":"tool_result","id":"c","status":"ok","content":[{"type":"text"}]})", "missing field `text`"},
  };
  // The input text is streamed on failure because these cases have no separate name.
  for (const auto& c : blocks) EXPECT_EQ(refusal<ContentBlock>(c.text), c.message) << c.text;

  // Both role and content are required. A JSON array in place of the object is refused with a
  // message naming struct Message.
  const Case messages[] = {
      {R"({"content":[]})", "missing field `role`"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"User","content":[]})", "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"role":"user","role":"user","content":[]})", "duplicate field `role`"},
      {R"({"role":"user","content":"hi"})", "invalid type: string \"hi\", expected a sequence"},
      {R"(["user",[]])", "invalid type: sequence, expected struct Message"},
  };
  for (const auto& c : messages) EXPECT_EQ(refusal<Message>(c.text), c.message) << c.text;

  // All four counters are required and must be non-negative integers. 1e3 is refused as floating
  // point `1000.0` even though it is whole. 18446744073709551616 is 2^64, one past the u64 range,
  // so it comes through as floating point `1.8446744073709552e19` and is refused.
  const Case usages[] = {
      {R"({"input_tokens":1,"output_tokens":2,"cached_input_tokens":3})", "missing field `reasoning_tokens`"},
      {R"({"input_tokens":-1,"output_tokens":2,"cached_input_tokens":3,"reasoning_tokens":4})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"input_tokens":1.5,"output_tokens":2,"cached_input_tokens":3,"reasoning_tokens":4})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"input_tokens":"1","output_tokens":2,"cached_input_tokens":3,"reasoning_tokens":4})",
       "invalid type: string \"1\", expected u64"},
      {R"({"input_tokens":null,"output_tokens":2,"cached_input_tokens":3,"reasoning_tokens":4})",
       "invalid type: null, expected u64"},
      {R"({"input_tokens":1e3,"output_tokens":2,"cached_input_tokens":3,"reasoning_tokens":4})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"input_tokens":18446744073709551616,"output_tokens":2,"cached_input_tokens":3,"reasoning_tokens":4})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
  };
  // The text is streamed on failure so the failing case is visible.
  for (const auto& c : usages) EXPECT_EQ(refusal<Usage>(c.text), c.message) << c.text;
}

// A unit variant is read from its bare string or from a one-key map whose value is null or an
// empty map. It is always written back as the bare string. Refusal needs a map holding message;
// extra keys are dropped on write. A bare "refusal" string is refused even though the word is
// listed. A map with zero keys or two keys is refused as not a single-key map.
TEST(StopReason, JsonForms) {
  struct Case {
    const char* text;
    // Success and failure share one expected column, so the loop compares either the written text
    // or the error message.
    std::string result;  // the written form, or the error
  };
  const std::string words = "expected one of `end_turn`, `tool_use`, `max_tokens`, `cancelled`, `refusal`";
  const Case cases[] = {
      {R"("end_turn")", R"("end_turn")"},
      {R"("tool_use")", R"("tool_use")"},
      {R"("max_tokens")", R"("max_tokens")"},
      {R"("cancelled")", R"("cancelled")"},
      {R"({"end_turn":null})", R"("end_turn")"},
      {R"({"tool_use":{}})", R"("tool_use")"},
      {R"({"refusal":{"message":"no","extra":1}})", R"({"refusal":{"message":"no"}})"},
      {R"({"refusal":{"message":""}})", R"({"refusal":{"message":""}})"},
      {R"("refusal")", "invalid type: string \"refusal\", expected struct variant StopReason::Refusal"},
      {R"({"refusal":{}})", "missing field `message`"},
      {R"({"refusal":{"message":"a","message":"b"}})", "duplicate field `message`"},
      {R"({"refusal":null})", "invalid type: null, expected struct variant StopReason::Refusal"},
      {R"({"refusal":{"message":"no"},"end_turn":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"end_turn":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"end_turn":{"a":1}})", "invalid type: map, expected unit variant"},
      {R"("EndTurn")", "unknown variant `EndTurn`, " + words},
      {R"({"stop":null})", "unknown variant `stop`, " + words},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  // Each case is read once and reduced to one string, so every case is checked with a single
  // comparison.
  for (const auto& c : cases) {
    auto r = json::read_text<StopReason>(c.text);
    EXPECT_EQ(r ? json::to_text(*r) : r.error().message, c.result) << c.text;
  }
}

TEST(StopReason, DebugForms) {
  EXPECT_EQ(debug_form(StopReason::EndTurn), "EndTurn");
  EXPECT_EQ(debug_form(StopReason::ToolUse), "ToolUse");
  EXPECT_EQ(debug_form(StopReason::MaxTokens), "MaxTokens");
  EXPECT_EQ(debug_form(StopReason::Cancelled), "Cancelled");
  EXPECT_EQ(debug_form(StopReason::refusal("no")), R"(Refusal { message: "no" })");
  EXPECT_EQ(debug_form(StopReason::refusal("say \"hi\"\\\n\t\r\x01")),
            R"(Refusal { message: "say \"hi\"\\\n\t\r\u{1}" })");
  // debug_name gives each ToolStatus its capitalised name, unlike the lower-case words used in
  // JSON.
  EXPECT_EQ(debug_name(ToolStatus::Ok), "Ok");
  EXPECT_EQ(debug_name(ToolStatus::Error), "Error");
  EXPECT_EQ(debug_name(ToolStatus::Denied), "Denied");
  EXPECT_EQ(debug_name(ToolStatus::Cancelled), "Cancelled");
}

// text() joins top-level text blocks in order with no separator. Thinking blocks are skipped, and
// text inside a ToolResult's content is not reached. An empty message gives "".
TEST(Message, TextJoinsOnlyTopLevelTextBlocks) {
  Message mixed{.role = Role::assistant,
                .content = {ContentBlock::text("a"), ContentBlock::Thinking{"b", std::nullopt}, ContentBlock::text("c")}};
  EXPECT_EQ(mixed.text(), "ac");

  ToolResult result{.id = ToolCallId("1"), .status = ToolStatus::Ok, .content = {ContentBlock::text("inside")},
                    .value = std::nullopt};
  Message tool{.role = Role::tool, .content = {result, result}};
  EXPECT_EQ(tool.text(), "");
  EXPECT_EQ(Message{}.text(), "");
  EXPECT_EQ(Message::of_text(Role::user, "hi").text(), "hi");

  // The returned ToolCalls and their arguments are both reached through ->. Only the call block is
  // counted; the text block beside it is not.
  ToolCall call{.id = ToolCallId("c"), .name = "bash", .arguments = nlohmann::ordered_json{{"command", "ls"}}};
  Message with_call{.role = Role::assistant, .content = {ContentBlock::text("x"), call}};
  ASSERT_EQ(with_call.tool_calls().size(), 1u);
  EXPECT_EQ(with_call.tool_calls()[0]->arguments->at("command"), "ls");
}

// The text is 64 characters, longer than typical small-string storage, so the buffer lives on the
// heap. Equal data pointers then prove the string was moved out rather than copied.
TEST(Message, TakenTextIsTheTextMovedOut) {
  const std::string big(64, 'a');
  Message one = Message::of_text(Role::assistant, big);
  const char* where = one.content[0].get_if<ContentBlock::Text>()->text.data();
  const std::string taken = one.take_text();
  EXPECT_EQ(taken, big);
  EXPECT_EQ(taken.data(), where);
  EXPECT_EQ(one.text(), "");

  ToolCall call{.id = ToolCallId("c"), .name = "bash", .arguments = nlohmann::ordered_json{{"command", "ls"}}};
  Message mixed{
      .role = Role::assistant,
      .content = {ContentBlock::text("a"), ContentBlock::Thinking{"b", std::nullopt}, ContentBlock::text("c"), call}};
  // Only the text blocks are emptied. The thinking block stays at index 1, so blocks keep their
  // positions and none is erased, and the tool call is still found.
  EXPECT_EQ(mixed.take_text(), "ac");
  EXPECT_EQ(mixed.text(), "");
  ASSERT_EQ(mixed.tool_calls().size(), 1u);  // only the text is taken
  EXPECT_EQ(mixed.content[1].get_if<ContentBlock::Thinking>()->text, "b");
}

// Empty content is written as [] rather than omitted. It reads back equal to the original.
TEST(Message, EmptyContentRoundTrips) {
  Message empty{.role = Role::system, .content = {}};
  EXPECT_EQ(json::to_text(empty), R"({"role":"system","content":[]})");
  EXPECT_EQ(json::read_text<Message>(json::to_text(empty)).value(), empty);
}

// The test changes the copy's nested call arguments and its value, reached by double dereference.
// The original keeps 1 and 2, so copying ToolResult copies its nested JSON too. The copy then
// compares unequal.
TEST(Message, CopiesAreDeep) {
  ToolCall call{.id = ToolCallId("c"), .name = "n", .arguments = nlohmann::ordered_json{{"a", 1}}};
  ToolResult result{.id = ToolCallId("c"), .status = ToolStatus::Ok, .content = {call}, .value = nlohmann::ordered_json(2)};
  ToolResult copy = result;
  std::get<ToolCall>(copy.content[0].value).arguments->at("a") = 5;
  **copy.value = 3;
  EXPECT_EQ(std::get<ToolCall>(result.content[0].value).arguments->at("a"), 1);
  EXPECT_EQ(**result.value, 2);
  EXPECT_NE(copy, result);
}

// Each counter adds on its own. reasoning_tokens is 4 plus the u64 maximum, which stays at the
// maximum instead of wrapping round to 3.
TEST(Usage, AddsFieldByFieldAndSaturates) {
  Usage total{.input_tokens = 1, .output_tokens = 2, .cached_input_tokens = 3, .reasoning_tokens = 4};
  total += Usage{.input_tokens = 10, .output_tokens = 20, .cached_input_tokens = 30, .reasoning_tokens = 18446744073709551615u};
  EXPECT_EQ(total, (Usage{.input_tokens = 11, .output_tokens = 22, .cached_input_tokens = 33,
                          .reasoning_tokens = 18446744073709551615u}));
}

}  // namespace
}  // namespace vesk::protocol
