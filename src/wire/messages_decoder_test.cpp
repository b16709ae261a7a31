/*
 * Runs Decoder over lists of frame texts with testing::decode_all and compares the printed chunks
 * and errors, one string per pushed item. The helpers build the common frames as JSON text, and
 * each case names the behavior it pins down. In every expected list, output ends at the first Err
 * or Done. A case whose frames run out before message_stop ends with the transient error from
 * on_end.
 */
#include "wire/messages_decoder.hpp"

#include <gtest/gtest.h>

#include "wire/test_fixtures.hpp"

namespace vesk::wire::messages {
namespace {

using Lines = std::vector<std::string>;

std::string block_delta(int index, const std::string& delta) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + delta + "}";
}
std::string block_stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}
std::string tool_start(int index, const std::string& id, const std::string& name) {
  // The "input":{} field is ignored by the decoder, since BlockStart reads only type, id and name.
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":{"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":{}}})";
}
std::string stop_with(const std::string& reason) {
  // Every stop frame reports one output token, which is why the cases using it expect kOneOut
  // before the Done.
  return R"({"type":"message_delta","delta":{"stop_reason":")" + reason + R"("},"usage":{"output_tokens":1}})";
}
const std::string kStop = R"({"type":"message_stop"})";
// This is the usage pushed by message_stop when no usage arrived, since every count is left at
// zero.
const std::string kZeroUsage = "Ok(Usage { input_tokens: 0, output_tokens: 0, cached_input_tokens: 0, reasoning_tokens: 0 })";
const std::string kOneOut = "Ok(Usage { input_tokens: 0, output_tokens: 1, cached_input_tokens: 0, reasoning_tokens: 0 })";

struct Case {
  const char* name;
  Lines frames;
  Lines items;
};

TEST(MessagesDecoder, DecodesFrameSequences) {
  // In the first case, input is 10 + 100 + 5 = 115, output 7 from message_delta replaces 1, and
  // cached is 100. In the second, the zero input count in message_delta keeps the earlier 10. The
  // "unfinished arguments" case expects the parser's end-of-input message for "{\"a\"".
  const Case cases[] = {
      {"text with folded usage",
       {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":10,"output_tokens":1,)"
        R"("cache_read_input_tokens":100,"cache_creation_input_tokens":5}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        block_delta(0, R"({"type":"text_delta","text":"Hi"})"), block_stop(0),
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})", kStop},
       {R"(Ok(TextDelta("Hi")))",
        "Ok(Usage { input_tokens: 115, output_tokens: 7, cached_input_tokens: 100, reasoning_tokens: 0 })",
        "Ok(Done(EndTurn))"}},
      {"a zero count never erases an earlier one",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":10}}})",
        R"({"type":"message_delta","delta":{},"usage":{"input_tokens":0,"output_tokens":7}})", kStop},
       {"Ok(Usage { input_tokens: 10, output_tokens: 7, cached_input_tokens: 0, reasoning_tokens: 0 })",
        "Ok(Done(EndTurn))"}},
      {"tool call from halves; empty fragment ignored",
       {tool_start(1, "call1", "read_file"), block_delta(1, R"({"type":"input_json_delta","partial_json":""})"),
        block_delta(1, R"({"type":"input_json_delta","partial_json":"{\"path\":"})"),
        block_delta(1, R"({"type":"input_json_delta","partial_json":"\"a\"}"})"), block_stop(1), stop_with("tool_use"),
        kStop},
       {R"(Ok(ToolCallStart { id: "call1", name: "read_file" }))",
        R"(Ok(ToolCallArgsDelta { id: "call1", delta: "{\"path\":" }))",
        R"(Ok(ToolCallArgsDelta { id: "call1", delta: "\"a\"}" }))", R"(Ok(ToolCallEnd { id: "call1" }))", kOneOut,
        "Ok(Done(ToolUse))"}},
      {"a call without arguments closes",
       {tool_start(0, "c", "f"), block_delta(0, R"({"partial_json":"  "})"), block_stop(0), kStop},
       {R"(Ok(ToolCallStart { id: "c", name: "f" }))", R"(Ok(ToolCallArgsDelta { id: "c", delta: "  " }))",
        R"(Ok(ToolCallEnd { id: "c" }))", kZeroUsage, "Ok(Done(EndTurn))"}},
      {"unfinished arguments fail at the stop",
       {tool_start(0, "c", "f"), block_delta(0, R"({"partial_json":"{\"a\""})"), block_stop(0)},
       {R"(Ok(ToolCallStart { id: "c", name: "f" }))", R"(Ok(ToolCallArgsDelta { id: "c", delta: "{\"a\"" }))",
        R"(Err(Protocol("unparseable arguments for tool call c: EOF while parsing a value at line 1 column 4")))"}},
      {"thinking then signature; non-tool starts and stops change nothing",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        block_delta(0, R"({"type":"thinking_delta","thinking":"hmm"})"),
        block_delta(0, R"({"type":"signature_delta","signature":"sig"})"), block_stop(0), block_stop(5),
        R"({"type":"ping"})", kStop},
       {R"(Ok(ThinkingDelta("hmm")))", R"(Ok(ThinkingSignature("sig")))", kZeroUsage, "Ok(Done(EndTurn))"}},
      {"thinking goes out before text in one delta",
       {block_delta(0, R"({"text":"t","thinking":"k"})")},
       {R"(Ok(ThinkingDelta("k")))", R"(Ok(TextDelta("t")))",
        R"(Err(Transient("the messages stream ended without message_stop")))"}},
      {"fragment for an unopened block",
       {block_delta(3, R"({"partial_json":"{"})")},
       {R"(Err(Protocol("an input_json_delta arrived for block 3 before its tool_use block")))"}},
      {"tool use without an id",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"f"}})"},
       {R"(Err(Protocol("a tool_use block arrived without an id")))"}},
      {"pause_turn is tool use", {stop_with("pause_turn"), kStop}, {kOneOut, "Ok(Done(ToolUse))"}},
      {"refusal",
       {stop_with("refusal"), kStop},
       {kOneOut, R"(Ok(Done(Refusal { message: "the provider refused to continue the reply" })))"}},
      {"unknown stop reason ends the turn", {stop_with("weird"), kStop}, {kOneOut, "Ok(Done(EndTurn))"}},
      {"the later stop reason counts",
       {stop_with("max_tokens"), stop_with("stop_sequence"), kStop},
       {kOneOut, "Ok(Done(EndTurn))"}},
      {"max tokens", {stop_with("max_tokens"), kStop}, {kOneOut, "Ok(Done(MaxTokens))"}},
      {"stop without delta", {kStop}, {kZeroUsage, "Ok(Done(EndTurn))"}},
      {"unknown error type is transient",
       {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       {R"(Err(Transient("Overloaded")))"}},
      {"error without detail", {R"({"type":"error"})"}, {R"(Err(Transient("the provider failed the message")))"}},
      {"rate limit drops the message",
       {R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"},
       {"Err(RateLimited(None))"}},
      {"permission error",
       {R"({"type":"error","error":{"type":"permission_error","message":"no"}})"},
       {R"(Err(Unauthorized("no")))"}},
      {"authentication error",
       {R"({"type":"error","error":{"type":"authentication_error","message":"bad key"}})"},
       {R"(Err(Unauthorized("bad key")))"}},
      {"invalid request error",
       {R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"},
       {R"(Err(InvalidRequest("bad")))"}},
      {"not found error",
       {R"({"type":"error","error":{"type":"not_found_error","message":"model x"}})"},
       {R"(Err(UnknownModel("model x")))"}},
      {"DONE is not special",
       {"[DONE]"},
       {R"(Err(Protocol("undecodable messages frame: expected value at line 1 column 2")))"}},
      {"missing type",
       {R"({"index":0})"},
       {R"(Err(Protocol("undecodable messages frame: missing field `type` at line 1 column 11")))"}},
      {"a short array names the record",
       {R"(["ping"])"},
       {R"(Err(Protocol("undecodable messages frame: invalid length 1, expected struct MessageEvent with 7 elements at line 1 column 8")))"}},
      {"text then the body ends",
       {block_delta(0, R"({"text":"a"})")},
       {R"(Ok(TextDelta("a")))", R"(Err(Transient("the messages stream ended without message_stop")))"}},
      {"an empty body", {}, {R"(Err(Transient("the messages stream ended without message_stop")))"}},
      {"frames after message_stop are never read", {kStop, "garbage"}, {kZeroUsage, "Ok(Done(EndTurn))"}},
  };
  for (const Case& c : cases) {
    // decode_all feeds each frame to on_frame and, per the expectations, calls on_end only when no
    // Err or Done came earlier.
    EXPECT_EQ(testing::decode_all<Decoder>(c.frames), c.items) << c.name;
  }
}

}  // namespace
}  // namespace vesk::wire::messages
