/*
 * Drives Decoder through testing::decode_all with lists of raw frame texts and compares the
 * printed items it yields, one table row per behavior. The helpers build event JSON by pasting
 * strings, so every payload passed in must already be a valid JSON fragment. The rows cover
 * skipped frames, thinking, call assembly and closing, argument fallbacks, protocol errors, hosted
 * searches, refusal, incomplete replies, usage, failure events and a stream that ends early.
 */
#include "wire/responses_decoder.hpp"

#include <gtest/gtest.h>

#include "wire/test_fixtures.hpp"

namespace vesk::wire::responses {
namespace {

using Lines = std::vector<std::string>;

// Gives {"type":"t"} with no rest, or {"type":"t",rest} with one. Example: ev("error",
// R"("message":"m")") yields {"type":"error","message":"m"}.
std::string ev(const std::string& type, const std::string& rest = "") {
  return R"({"type":")" + type + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}
// item must be the text of a JSON object; it is placed under "item" next to the output index.
std::string added(int index, const std::string& item) {
  return ev("response.output_item.added", R"("output_index":)" + std::to_string(index) + R"(,"item":)" + item);
}
// delta is raw JSON, so a string delta needs its own quotes, as in R"("1}")", while R"("{\"a\"")"
// is a string holding unfinished JSON.
std::string args(int index, const std::string& delta) {
  return ev("response.function_call_arguments.delta",
            R"("output_index":)" + std::to_string(index) + R"(,"delta":)" + delta);
}
// Without rest the event has no "arguments" member, which covers done events that only close the
// call.
std::string args_done(int index, const std::string& rest = "") {
  return ev("response.function_call_arguments.done",
            R"("output_index":)" + std::to_string(index) + (rest.empty() ? "" : "," + rest));
}
std::string item_done(int index, const std::string& item) {
  return ev("response.output_item.done", R"("output_index":)" + std::to_string(index) + R"(,"item":)" + item);
}
// Its response holds only an id, so it adds no usage chunk, and the stop depends on what came
// before it.
const std::string kCompleted = ev("response.completed", R"("response":{"id":"r"})");

struct Case {
  const char* name;
  // The empty-body row expects the end-of-stream error, so decode_all also ends the stream after
  // feeding these.
  Lines frames;
  // These are the expected printed outputs in order. A row that aborts lists nothing after its
  // Err, even when kCompleted follows, as in the after-end row.
  Lines items;
};

TEST(ResponsesDecoder, DecodesFrameSequences) {
  // In the two-done-events row, the arguments-done event closes the call and the item-done event
  // finds it closed. In the index-order row, y at 1 ends before x at 3 although x arrived first.
  // In the unfinished-arguments row, the close fails during completion, so no Done follows. In the
  // before-its-item row, the empty delta is skipped and the next one fails. In the refusal row,
  // the call still closes, but the stop is the refusal "rs" built from both deltas.
  const Case cases[] = {
      {"DONE and blank frames, unknown types and empty deltas change nothing",
       {"[DONE]", "  ", ev("response.created"), ev("response.output_text.delta", R"("delta":"")"),
        ev("response.output_text.delta", R"("delta":"Hi")"), kCompleted},
       {R"(Ok(TextDelta("Hi")))", "Ok(Done(EndTurn))"}},
      {"both reasoning deltas are thinking",
       {ev("response.reasoning_summary_text.delta", R"("delta":"a")"),
        ev("response.reasoning_text.delta", R"("delta":"b")"), kCompleted},
       {R"(Ok(ThinkingDelta("a")))", R"(Ok(ThinkingDelta("b")))", "Ok(Done(EndTurn))"}},
      {"a call closed once by its two done events",
       {added(1, R"({"type":"function_call","id":"fc","call_id":"c","name":"n","arguments":""})"),
        args(1, R"("{\"a\":")"), args(1, R"("1}")"), args_done(1, R"("arguments":"{\"a\":1}")"),
        item_done(1, R"({"type":"function_call","call_id":"c","name":"n","arguments":"{\"a\":1}"})"), kCompleted},
       {R"(Ok(ToolCallStart { id: "c", name: "n" }))", R"(Ok(ToolCallArgsDelta { id: "c", delta: "{\"a\":" }))",
        R"(Ok(ToolCallArgsDelta { id: "c", delta: "1}" }))", R"(Ok(ToolCallEnd { id: "c" }))", "Ok(Done(ToolUse))"}},
      {"open calls close at completion in index order",
       {added(3, R"({"type":"function_call","call_id":"x","name":"f"})"),
        added(1, R"({"type":"function_call","call_id":"y","name":"g"})"), kCompleted},
       {R"(Ok(ToolCallStart { id: "x", name: "f" }))", R"(Ok(ToolCallStart { id: "y", name: "g" }))",
        R"(Ok(ToolCallEnd { id: "y" }))", R"(Ok(ToolCallEnd { id: "x" }))", "Ok(Done(ToolUse))"}},
      {"arguments only in the finished item are taken",
       {added(0, R"({"type":"function_call","call_id":"c","name":"f","arguments":""})"),
        item_done(0, R"({"type":"function_call","call_id":"c","name":"f","arguments":"{\"p\":\"x\"}"})"), kCompleted},
       {R"(Ok(ToolCallStart { id: "c", name: "f" }))", R"(Ok(ToolCallArgsDelta { id: "c", delta: "{\"p\":\"x\"}" }))",
        R"(Ok(ToolCallEnd { id: "c" }))", "Ok(Done(ToolUse))"}},
      {"arguments only in the done event are taken",
       {added(0, R"({"type":"function_call","call_id":"c","name":"f"})"), args_done(0, R"("arguments":"{}")"),
        item_done(0, R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"})"), kCompleted},
       {R"(Ok(ToolCallStart { id: "c", name: "f" }))", R"(Ok(ToolCallArgsDelta { id: "c", delta: "{}" }))",
        R"(Ok(ToolCallEnd { id: "c" }))", "Ok(Done(ToolUse))"}},
      {"a call with no arguments anywhere closes empty",
       {added(0, R"({"type":"function_call","call_id":"c","name":"f"})"), args_done(0), kCompleted},
       {R"(Ok(ToolCallStart { id: "c", name: "f" }))", R"(Ok(ToolCallEnd { id: "c" }))", "Ok(Done(ToolUse))"}},
      {"unfinished arguments fail the close; completion adds nothing",
       {added(0, R"({"type":"function_call","call_id":"c","name":"f"})"), args(0, R"("{\"a\"")"), kCompleted},
       {R"(Ok(ToolCallStart { id: "c", name: "f" }))", R"(Ok(ToolCallArgsDelta { id: "c", delta: "{\"a\"" }))",
        R"(Err(Protocol("unparseable arguments for tool call c: EOF while parsing a value at line 1 column 4")))"}},
      {"argument delta before its item fails; an empty one does not",
       {args(2, R"("")"), args(2, R"("{")")},
       {R"(Err(Protocol("responses sent argument deltas for output index 2 before its item")))"}},
      {"argument delta after the call ended fails; the closed call keeps its arguments",
       {added(0, R"({"type":"function_call","call_id":"c","name":"f"})"), args(0, R"("{}")"), args_done(0),
        args(0, R"("x")"), kCompleted},
       {R"(Ok(ToolCallStart { id: "c", name: "f" }))", R"(Ok(ToolCallArgsDelta { id: "c", delta: "{}" }))",
        R"(Ok(ToolCallEnd { id: "c" }))",
        R"(Err(Protocol("responses sent argument deltas for output index 0 after its call ended")))"}},
      {"id fallback and empty call_id",
       {added(0, R"({"type":"function_call","id":"fc_1","name":"f"})"),
        added(1, R"({"type":"function_call","id":"fc_2","call_id":"","name":"g"})"),
        added(2, R"({"type":"function_call","name":"h"})")},
       {R"(Ok(ToolCallStart { id: "fc_1", name: "f" }))", R"(Ok(ToolCallStart { id: "", name: "g" }))",
        R"(Err(Protocol("a responses function_call item arrived without a call id")))"}},
      {"hosted web searches; only searches still end with tool use",
       {item_done(0, R"({"type":"web_search_call","action":{"type":"search","query":"q"}})"),
        item_done(1, R"({"type":"web_search_call"})"), kCompleted},
       {R"(Ok(HostedToolUse { name: "web_search", query: Some("q") }))",
        R"(Ok(HostedToolUse { name: "web_search", query: None }))", "Ok(Done(ToolUse))"}},
      {"refusal wins over calls and is never text",
       {added(0, R"({"type":"function_call","call_id":"c","name":"f"})"), ev("response.refusal.delta", R"("delta":"r")"),
        ev("response.refusal.delta", R"("delta":"s")"), kCompleted},
       {R"(Ok(ToolCallStart { id: "c", name: "f" }))", R"(Ok(ToolCallEnd { id: "c" }))",
        R"(Ok(Done(Refusal { message: "rs" })))"}},
      {"a refusal delta without text still refuses",
       {ev("response.refusal.delta"), kCompleted},
       {R"(Ok(Done(Refusal { message: "" })))"}},
      {"incomplete for any reason is max tokens",
       {ev("response.incomplete", R"("response":{"incomplete_details":{"reason":"content_filter"}})")},
       {"Ok(Done(MaxTokens))"}},
      {"incomplete without details", {ev("response.incomplete")}, {"Ok(Done(MaxTokens))"}},
      {"completed with the max_output_tokens reason",
       {ev("response.completed", R"("response":{"incomplete_details":{"reason":"max_output_tokens"}})")},
       {"Ok(Done(MaxTokens))"}},
      {"usage before done",
       {ev("response.completed", R"("response":{"usage":{"input_tokens":10,"output_tokens":5}})")},
       {"Ok(Usage { input_tokens: 10, output_tokens: 5, cached_input_tokens: 0, reasoning_tokens: 0 })",
        "Ok(Done(EndTurn))"}},
      {"usage details",
       {ev("response.completed",
           R"("response":{"usage":{"input_tokens":10,"output_tokens":5,"input_tokens_details":{"cached_tokens":3},)"
           R"("output_tokens_details":{"reasoning_tokens":2}}})")},
       {"Ok(Usage { input_tokens: 10, output_tokens: 5, cached_input_tokens: 3, reasoning_tokens: 2 })",
        "Ok(Done(EndTurn))"}},
      {"null cached tokens are undecodable",
       {ev("response.completed", R"("response":{"usage":{"input_tokens_details":{"cached_tokens":null}}})")},
       {R"(Err(Protocol("undecodable responses frame: invalid type: null, expected u64 at line 1 column 94")))"}},
      {"error event", {ev("error", R"("message":"m")")}, {R"(Err(Transient("m")))"}},
      {"failed prefers the response's error",
       {ev("response.failed", R"("message":"m","response":{"error":{"message":"e"}})")},
       {R"(Err(Transient("e")))"}},
      {"failed without messages",
       {ev("response.failed", R"("response":{})")},
       {R"(Err(Transient("the provider failed the response")))"}},
      {"text then the body ends",
       {ev("response.output_text.delta", R"("delta":"a")")},
       {R"(Ok(TextDelta("a")))", R"(Err(Transient("the responses stream ended without response.completed")))"}},
      {"empty body", {}, {R"(Err(Transient("the responses stream ended without response.completed")))"}},
      {"a delta that is not a string",
       {ev("response.output_text.delta", R"("delta":5)")},
       {R"(Err(Protocol("undecodable responses frame: invalid type: integer `5`, expected a string at line 1 column 46")))"}},
      {"a short array names the record",
       {R"(["x"])"},
       {R"(Err(Protocol("undecodable responses frame: invalid length 1, expected struct ResponseEvent with 6 elements at line 1 column 5")))"}},
  };
  // The whole list is compared, so a missing or extra item fails the row, and the row name is
  // printed with it.
  for (const Case& c : cases) {
    EXPECT_EQ(testing::decode_all<Decoder>(c.frames), c.items) << c.name;
  }
}

}  // namespace
}  // namespace vesk::wire::responses
