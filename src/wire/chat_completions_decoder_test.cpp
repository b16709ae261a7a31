/*
 * Runs frame sequences through the Driver with chat_completions::Decoder via decode_all and
 * compares the debug form of every resulting item. Frames are JSON text built by delta and call,
 * so both the exact chunk order and the error text are checked. The cases cover text and
 * reasoning, usage, tool calls built from fragments, finish reasons, the end of the stream, errors
 * sent in the stream, and frames that fail to decode.
 */
#include "wire/chat_completions_decoder.hpp"

#include <gtest/gtest.h>

#include "wire/test_fixtures.hpp"

namespace vesk::wire::chat_completions {
namespace {

using Lines = std::vector<std::string>;

// The finish argument is raw JSON, so callers pass a quoted string such as R"("stop")" or the bare
// null. An empty finish leaves the key out.
std::string delta(const std::string& fields, const std::string& finish = "") {
  std::string choice = R"({"delta":{)" + fields + "}";
  if (!finish.empty()) choice += R"(,"finish_reason":)" + finish;
  return R"({"choices":[)" + choice + "}]}";
}

// rest holds the fields that follow index; an empty rest gives a fragment holding only its index.
std::string call(int index, const std::string& rest) {
  return delta(R"("tool_calls":[{"index":)" + std::to_string(index) + (rest.empty() ? "" : "," + rest) + "}]");
}

struct Case {
  const char* name;
  // Each frame is handed to on_frame in turn.
  Lines frames;
  // The expected debug forms, in order, with the terminal item last.
  Lines items;
};

TEST(ChatCompletionsDecoder, DecodesFrameSequences) {
  // In "null finish_reason leaves calls open" and "body ends without anything", the error comes
  // from the decoder's on_end, because the driver's generic error arrives after the sink is
  // terminated and is dropped. The "not json" frame after DONE would abort if it were ever read.
  // The second frame's prompt_tokens of 99 never appears because usage is reported once.
  const Case cases[] = {
      {"text then DONE",
       {delta(R"("content":"Hel")"), delta(R"("content":"lo")", R"("stop")"), "  [DONE]\n"},
       {R"(Ok(TextDelta("Hel")))", R"(Ok(TextDelta("lo")))", "Ok(Done(EndTurn))"}},
      {"reasoning before text in one delta; empty content ignored; blank frame ignored",
       {delta(R"("reasoning_content":"a","content":"b")"), " \t ", delta(R"("content":"")", R"("stop")")},
       {R"(Ok(ThinkingDelta("a")))", R"(Ok(TextDelta("b")))", "Ok(Done(EndTurn))"}},
      {"usage reported once, ahead of the frame's choices",
       {R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})",
        R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":99}})", "[DONE]"},
       {"Ok(Usage { input_tokens: 10, output_tokens: 5, cached_input_tokens: 0, reasoning_tokens: 0 })",
        R"(Ok(TextDelta("x")))", "Ok(Done(EndTurn))"}},
      {"usage details",
       {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4},)"
        R"("completion_tokens_details":{"reasoning_tokens":3}},"choices":[{"delta":{},"finish_reason":"length"}]})"},
       {"Ok(Usage { input_tokens: 10, output_tokens: 5, cached_input_tokens: 4, reasoning_tokens: 3 })",
        "Ok(Done(MaxTokens))"}},
      {"one call from fragments",
       {call(0, R"("id":"c1","type":"function","function":{"name":"read_file","arguments":""})"),
        call(0, R"("function":{"arguments":"{\"pa"})"), call(0, R"("function":{"arguments":"th\":1}"})"),
        delta("", R"("tool_calls")"), "[DONE]"},
       {R"(Ok(ToolCallStart { id: "c1", name: "read_file" }))", R"(Ok(ToolCallArgsDelta { id: "c1", delta: "{\"pa" }))",
        R"(Ok(ToolCallArgsDelta { id: "c1", delta: "th\":1}" }))", R"(Ok(ToolCallEnd { id: "c1" }))",
        "Ok(Done(ToolUse))"}},
      {"calls close in index order; a call without arguments closes",
       {call(1, R"("id":"b","function":{"name":"f"})"), call(0, R"("id":"a","function":{"name":"g"})"),
        delta("", R"("function_call")")},
       {R"(Ok(ToolCallStart { id: "b", name: "f" }))", R"(Ok(ToolCallStart { id: "a", name: "g" }))",
        R"(Ok(ToolCallEnd { id: "a" }))", R"(Ok(ToolCallEnd { id: "b" }))", "Ok(Done(ToolUse))"}},
      {"unfinished arguments fail at the finish_reason",
       {call(0, R"("id":"c1","function":{"name":"f","arguments":"{\"a\":"})"), delta("", R"("tool_calls")")},
       {R"(Ok(ToolCallStart { id: "c1", name: "f" }))", R"(Ok(ToolCallArgsDelta { id: "c1", delta: "{\"a\":" }))",
        R"(Err(Protocol("unparseable arguments for tool call c1: EOF while parsing a value at line 1 column 5")))"}},
      {"fragment for an index with no call fails even without arguments",
       {call(2, "")},
       {R"(Err(Protocol("a tool call fragment arrived for index 2 before any call id")))"}},
      {"a second id at an index replaces the call without an end",
       {call(0, R"("id":"a","function":{"name":"f"})"), call(0, R"("id":"b","function":{"name":"g"})"),
        delta("", R"("tool_calls")")},
       {R"(Ok(ToolCallStart { id: "a", name: "f" }))", R"(Ok(ToolCallStart { id: "b", name: "g" }))",
        R"(Ok(ToolCallEnd { id: "b" }))", "Ok(Done(ToolUse))"}},
      {"content filter is a refusal",
       {delta("", R"("content_filter")")},
       {R"(Ok(Done(Refusal { message: "the provider stopped the reply for content filtering" })))"}},
      {"unknown reasons end the turn", {delta("", R"("STOP")")}, {"Ok(Done(EndTurn))"}},
      {"empty finish_reason closes calls",
       {call(0, R"("id":"a","function":{"name":"f"})"), delta("", R"("")")},
       {R"(Ok(ToolCallStart { id: "a", name: "f" }))", R"(Ok(ToolCallEnd { id: "a" }))", "Ok(Done(EndTurn))"}},
      {"null finish_reason leaves calls open",
       {call(0, R"("id":"a","function":{"name":"f"})"), delta("", "null")},
       {R"(Ok(ToolCallStart { id: "a", name: "f" }))",
        R"(Err(Transient("the chat_completions stream ended without a finish_reason")))"}},
      {"cancelled and aborted", {delta("", R"("aborted")")}, {"Ok(Done(Cancelled))"}},
      {"text after a finish_reason still goes out; the last reason wins",
       {delta("", R"("length")"), delta(R"("content":"more")", R"("stop")")},
       {R"(Ok(TextDelta("more")))", "Ok(Done(EndTurn))"}},
      {"DONE without a finish_reason",
       {delta(R"("content":"x")"), "[DONE]"},
       {R"(Ok(TextDelta("x")))", R"(Err(Transient("the chat_completions stream ended without a finish_reason")))"}},
      {"body ends without anything",
       {},
       {R"(Err(Transient("the chat_completions stream ended without a finish_reason")))"}},
      {"frames after DONE are never read",
       {delta("", R"("stop")"), "[DONE]", "not json"},
       {"Ok(Done(EndTurn))"}},
      {"an in-stream error is the vendor's own, first or after text",
       {delta(R"("content":"a")"), R"({"error":{"message":"boom","type":"server_error","code":null}})"},
       {R"(Ok(TextDelta("a")))", R"(Err(Transient("boom")))"}},
      {"an error given as a bare string", {R"({"error":"overloaded"})"}, {R"(Err(Transient("overloaded")))"}},
      {"an error without a message",
       {R"({"error":{"code":500}})"},
       {R"(Err(Transient("the provider failed the completion")))"}},
      {"a null error is no error",
       {R"({"error":null,"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"},
       {R"(Ok(TextDelta("x")))", "Ok(Done(EndTurn))"}},
      {"undecodable frames",
       {R"({"choices":null})"},
       {R"(Err(Protocol("undecodable chat_completions frame: invalid type: null, expected a sequence at line 1 column 15")))"}},
      {"null delta is undecodable",
       {R"({"choices":[{"delta":null}]})"},
       {R"(Err(Protocol("undecodable chat_completions frame: invalid type: null, expected struct Delta at line 1 column 25")))"}},
      {"null index is undecodable",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})"},
       {R"(Err(Protocol("undecodable chat_completions frame: invalid type: null, expected usize at line 1 column 49")))"}},
      {"a short array names the record",
       {"[]"},
       {R"(Err(Protocol("undecodable chat_completions frame: invalid length 0, expected struct ChatChunk with 2 elements at line 1 column 2")))"}},
      {"a duplicate key is undecodable",
       {R"({"choices":[],"choices":[]})"},
       {R"(Err(Protocol("undecodable chat_completions frame: duplicate field `choices` at line 1 column 26")))"}},
  };
  for (const Case& c : cases) {
    // The case name is added to the failure output so a mismatch says which case broke.
    EXPECT_EQ(testing::decode_all<Decoder>(c.frames), c.items) << c.name;
  }
}

}  // namespace
}  // namespace vesk::wire::chat_completions
