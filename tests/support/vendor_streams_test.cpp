/*
 * Checks the stream builders by parsing their output back through SseParser into Frames and
 * asserting on event order, types and field values for each format and stop reason. frames is the
 * shared step; it also checks that every element parses to exactly one event. full_reply supplies
 * a reply covering reasoning, text, two tool calls and usage. The ScriptedServer tests send real
 * requests through HttpClient to check path-before-queue routing, request recording, raw byte
 * responses and malformed frames.
 */
#include "tests/support/vendor_streams.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http-client/http_client.hpp"
#include "support/sse_parser.hpp"

namespace vesk::test_support {
namespace {

using Json = nlohmann::json;

// name holds the SSE event name and data the raw payload. json() throws on non-JSON data, so the
// Chat Completions [DONE] frame must be read through data.
struct Frame {
  std::string name;
  std::string data;
  Json json() const { return Json::parse(data); }
};

// Feeds each element, finishes the parser and drains it. The size check catches an element that
// splits into several events or merges with another.
std::vector<Frame> frames(const std::vector<std::string>& events) {
  support::SseParser parser;
  for (const auto& e : events) EXPECT_TRUE(parser.feed(e));
  EXPECT_TRUE(parser.finish());
  std::vector<Frame> out;
  while (auto event = parser.next_event()) out.push_back({event->type, event->data});
  EXPECT_EQ(out.size(), events.size()) << "one event per element";
  return out;
}

// Reads the type field of every frame. Chat Completions chunks have no type field and [DONE] is
// not JSON, so this fits only Messages and Responses streams.
std::vector<std::string> types(const std::vector<Frame>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.json().at("type").get<std::string>());
  return out;
}

// The counts are all distinct (10, 5, 3, 2, 1), so each assertion shows which field a number came
// from. The second tool call has no argument fragments.
ModelReply full_reply(ReplyStop stop) {
  ModelReply reply;
  reply.parts = {reasoning({"think", "ing"}, "sig=="), text({"Hel", "lo"}),
                 tool_call("call_1", "read_file", {"{\"pa", "th\":\"a\"}"}), tool_call("call_2", "ls", {})};
  reply.usage = WireTokens{.input = 10, .output = 5, .cached = 3, .reasoning = 2, .cache_creation = 1};
  reply.stop = stop;
  return reply;
}

TEST(VendorStreams, ChatCompletionsCarriesDeltasFragmentsUsageAndDone) {
  auto fs = frames(chat_completions_events(full_reply(ReplyStop::tool_use)));
  // That is the role chunk, 2 reasoning, 2 text, the first call's start and 2 fragments, the
  // second call's start, then finish, usage and [DONE].
  ASSERT_EQ(fs.size(), 1u + 2 + 2 + 3 + 1 + 1 + 1 + 1);
  EXPECT_EQ(fs[0].json()["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(fs[1].json()["choices"][0]["delta"]["reasoning_content"], "think");
  EXPECT_EQ(fs[4].json()["choices"][0]["delta"]["content"], "lo");
  Json start = fs[5].json()["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(start["index"], 0);
  EXPECT_EQ(start["id"], "call_1");
  EXPECT_EQ(start["function"]["name"], "read_file");
  Json fragment = fs[6].json()["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_FALSE(fragment.contains("id"));
  EXPECT_EQ(fragment["function"]["arguments"], "{\"pa");
  // Frame 8 is the second call's start chunk, whose index counts calls rather than parts.
  EXPECT_EQ(fs[8].json()["choices"][0]["delta"]["tool_calls"][0]["index"], 1);
  EXPECT_EQ(fs[9].json()["choices"][0]["finish_reason"], "tool_calls");
  Json usage = fs[10].json();
  EXPECT_TRUE(usage["choices"].empty());
  EXPECT_EQ(usage["usage"]["prompt_tokens"], 10);
  EXPECT_EQ(usage["usage"]["prompt_tokens_details"]["cached_tokens"], 3);
  EXPECT_EQ(usage["usage"]["completion_tokens_details"]["reasoning_tokens"], 2);
  EXPECT_EQ(fs[11].data, "[DONE]");
}

TEST(VendorStreams, MessagesNamesEachEventAfterItsType) {
  auto fs = frames(messages_events(full_reply(ReplyStop::tool_use)));
  // The thinking block has three deltas (two thinking deltas and the signature), and the second
  // call's block has none.
  std::vector<std::string> expected = {
      "message_start",       "ping",
      "content_block_start", "content_block_delta", "content_block_delta", "content_block_delta", "content_block_stop",
      "content_block_start", "content_block_delta", "content_block_delta", "content_block_stop",
      "content_block_start", "content_block_delta", "content_block_delta", "content_block_stop",
      "content_block_start", "content_block_stop",
      "message_delta",       "message_stop"};
  EXPECT_EQ(types(fs), expected);
  for (const auto& f : fs) EXPECT_EQ(f.name, f.json()["type"]);
  EXPECT_EQ(fs[0].json()["message"]["usage"]["cache_read_input_tokens"], 3);
  EXPECT_EQ(fs[5].json()["delta"]["signature"], "sig==");
  // Frame 11 opens the third block, the first tool call.
  EXPECT_EQ(fs[11].json()["content_block"]["id"], "call_1");
  EXPECT_EQ(fs[11].json()["index"], 2);
  EXPECT_EQ(fs[12].json()["delta"]["partial_json"], "{\"pa");
  EXPECT_EQ(fs[17].json()["delta"]["stop_reason"], "tool_use");
  EXPECT_EQ(fs[17].json()["usage"]["output_tokens"], 5);
}

TEST(VendorStreams, ResponsesItemsAndCompletion) {
  auto fs = frames(responses_events(full_reply(ReplyStop::tool_use)));
  auto t = types(fs);
  EXPECT_EQ(t.front(), "response.created");
  EXPECT_EQ(t.back(), "response.completed");
  EXPECT_EQ(std::count(t.begin(), t.end(), "response.function_call_arguments.delta"), 2);
  EXPECT_EQ(std::count(t.begin(), t.end(), "response.reasoning_summary_text.delta"), 2);
  EXPECT_EQ(std::count(t.begin(), t.end(), "response.output_text.delta"), 2);
  // A sequence number equal to the position shows there are no gaps or repeats.
  for (std::size_t i = 0; i < fs.size(); ++i) EXPECT_EQ(fs[i].json()["sequence_number"], i);
  Json last = fs.back().json();
  EXPECT_EQ(last["response"]["usage"]["input_tokens_details"]["cached_tokens"], 3);
  EXPECT_EQ(last["response"]["usage"]["output_tokens_details"]["reasoning_tokens"], 2);
  for (const auto& f : fs) {
    Json j = f.json();
    if (j["type"] == "response.output_item.added" && j["item"]["type"] == "function_call") {
      EXPECT_TRUE(j["item"]["call_id"] == "call_1" || j["item"]["call_id"] == "call_2");
      EXPECT_TRUE(j.contains("output_index"));
    }
  }
}

TEST(VendorStreams, ResponsesArgumentsOnlyInTheFinishedItem) {
  ModelReply reply;
  // The last field sets arguments_only_in_done_item.
  ToolCallPart call{"call_9", "bash", {"{\"cmd\":", "\"ls\"}"}, true};
  reply.parts = {call};
  reply.stop = ReplyStop::tool_use;
  auto fs = frames(responses_events(reply));
  auto t = types(fs);
  EXPECT_EQ(std::count(t.begin(), t.end(), "response.function_call_arguments.delta"), 0);
  bool found = false;
  for (const auto& f : fs) {
    Json j = f.json();
    if (j["type"] == "response.output_item.done") {
      EXPECT_EQ(j["item"]["arguments"], "{\"cmd\":\"ls\"}");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(VendorStreams, EachStopReasonInEachFormat) {
  struct Case {
    ReplyStop stop;
    const char* chat;
    const char* messages;
    const char* responses_type;
  };
  // Every case includes a RefusalPart, so the refusal stop is valid for Responses. Messages
  // ignores that part.
  for (const Case& c : {Case{ReplyStop::end_turn, "stop", "end_turn", "response.completed"},
                        Case{ReplyStop::tool_use, "tool_calls", "tool_use", "response.completed"},
                        Case{ReplyStop::max_tokens, "length", "max_tokens", "response.incomplete"},
                        Case{ReplyStop::refusal, "content_filter", "refusal", "response.completed"}}) {
    ModelReply reply;
    reply.parts = {text({"x"}), RefusalPart{{"I can", "not"}}};
    reply.stop = c.stop;
    auto chat = frames(chat_completions_events(reply));
    // The finish chunk is second to last because [DONE] follows and no usage is set. In Messages,
    // message_delta precedes message_stop.
    EXPECT_EQ(chat[chat.size() - 2].json()["choices"][0]["finish_reason"], c.chat);
    auto messages = frames(messages_events(reply));
    EXPECT_EQ(messages[messages.size() - 2].json()["delta"]["stop_reason"], c.messages);
    auto responses = frames(responses_events(reply));
    EXPECT_EQ(responses.back().json()["type"], c.responses_type);
    if (c.stop == ReplyStop::max_tokens) {
      EXPECT_EQ(responses.back().json()["response"]["incomplete_details"]["reason"], "max_output_tokens");
    }
  }
  ModelReply cancelled;
  cancelled.stop = ReplyStop::cancelled;
  // With no parts, frame 1 is the finish chunk right after the role chunk.
  EXPECT_EQ(frames(chat_completions_events(cancelled)).at(1).json()["choices"][0]["finish_reason"], "cancelled");
  EXPECT_THROW(messages_events(cancelled), std::invalid_argument);
  EXPECT_THROW(responses_events(cancelled), std::invalid_argument);

  ModelReply odd;
  // stop_word overrides the default end_turn.
  odd.stop_word = "STOP";
  EXPECT_EQ(frames(chat_completions_events(odd)).at(1).json()["choices"][0]["finish_reason"], "STOP");
}

TEST(VendorStreams, UnfinishedReplyHasNoTerminalEvent) {
  ModelReply reply;
  reply.parts = {text({"partial"})};
  reply.finished = false;
  EXPECT_EQ(frames(chat_completions_events(reply)).back().json()["choices"][0]["delta"]["content"], "partial");
  EXPECT_EQ(types(frames(messages_events(reply))).back(), "content_block_stop");
  EXPECT_EQ(types(frames(responses_events(reply))).back(), "response.output_item.done");
}

// A path-specific entry takes precedence over the general queue, and the query string is not part
// of the match. Once the queue is drained, the server answers 500 with a description.
TEST(ScriptedServer, RoutesByPathThenQueueAndRecordsRequests) {
  ScriptedServer server;
  server.enqueue(ScriptedResponse::status(200, "general", "text/plain"));
  server.enqueue_for("/models", ScriptedResponse::status(200, "models", "text/plain"));
  // Proxy settings from the environment are kept out of these requests.
  auto client = http_client::HttpClient::create({.proxy_from_environment = false});
  ASSERT_TRUE(client);
  auto get = [&](const std::string& path) {
    http_client::HttpRequest request;
    request.url = server.base_url() + path;
    request.headers = {{"X-Probe", path}};
    auto response = (*client)->send(request, {});
    EXPECT_TRUE(response);
    // A failed body read shows up as "?".
    return std::make_pair(response->status(), response->read_all({}).value_or("?"));
  };
  EXPECT_EQ(get("/chat"), std::make_pair(200, std::string("general")));
  EXPECT_EQ(get("/models?x=1"), std::make_pair(200, std::string("models")));
  // The first request used up the general queue and /chat has no entry of its own, so this request
  // gets 500.
  auto [status, body] = get("/chat");
  EXPECT_EQ(status, 500);
  EXPECT_NE(body.find("nothing scripted for GET /chat"), std::string::npos);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The recorded path drops the query, while the probe header keeps it. header() is looked up here
  // in lower case.
  EXPECT_EQ(seen[1].path, "/models");
  EXPECT_EQ(seen[1].header("x-probe"), "/models?x=1");
}

TEST(ScriptedServer, RawBytesAndMalformedFrames) {
  ScriptedServer server;
  // The raw response is written as given, including its status line and headers.
  server.enqueue(ScriptedResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
  server.enqueue(ScriptedResponse::sse({malformed_event()}));
  auto client = http_client::HttpClient::create({.proxy_from_environment = false});
  ASSERT_TRUE(client);
  http_client::HttpRequest request;
  request.url = server.base_url() + "/";
  auto raw = (*client)->send(request, {});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->read_all({}).value_or("?"), "hi");
  auto malformed = (*client)->send(request, {});
  ASSERT_TRUE(malformed);
  auto body = malformed->read_all({});
  ASSERT_TRUE(body);
  // The body is read whole, parsed again as one SSE frame, and its data must fail JSON parsing.
  EXPECT_FALSE(Json::accept(frames({*body}).at(0).data));
}

}  // namespace
}  // namespace vesk::test_support
