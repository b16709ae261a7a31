#include "wire/wire_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"
#include "wire/test_fixtures.hpp"

namespace vesk::wire {
namespace {

namespace ts = vesk::test_support;
using namespace std::chrono_literals;
using provider_api::ModelRequest;
using provider_api::ProviderError;
using provider_api::WireFormat;

class FakeAuth final : public auth_api::AuthProvider {
 public:
  explicit FakeAuth(std::string token) : token_(std::move(token)) {}
  FakeAuth(auth_api::AuthError error) : error_(std::move(error)) {}  // NOLINT
  std::string_view id() const override { return "api-key"; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    if (error_) return std::unexpected(*error_);
    return auth_api::AuthHeaders::bearer(token_);
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }

 private:
  std::string token_;
  std::optional<auth_api::AuthError> error_;
};

std::shared_ptr<const auth_api::AuthProvider> key(std::string token = "sk-test") {
  return std::make_shared<FakeAuth>(std::move(token));
}

ModelRequest small_request() {
  ModelRequest r;
  r.model = "test-model";
  r.messages.push_back({protocol::Role::user, {testing::text("hi")}});
  r.tools.push_back({"read_file", "Read.", nlohmann::ordered_json::object()});
  r.tools.push_back({"mcp:fs:stat", "Stat.", nlohmann::ordered_json::object()});
  return r;
}

std::vector<std::string> drain(provider_api::ChunkStream& stream) {
  std::vector<std::string> out;
  while (auto item = stream.next()) out.push_back(provider_api::debug_form(*item));
  return out;
}

std::vector<std::string> events_of(WireFormat wire, const ts::ModelReply& reply) {
  switch (wire) {
    case WireFormat::ChatCompletions:
      return ts::chat_completions_events(reply);
    case WireFormat::Messages:
      return ts::messages_events(reply);
    default:
      return ts::responses_events(reply);
  }
}

// Streams `request` against one scripted reply; the items as debug texts.
std::vector<std::string> round_trip(WireFormat wire, const ts::ModelReply& reply,
                                    ModelRequest request = small_request()) {
  ts::ScriptedServer server;
  server.enqueue(ts::stream_in(provider_api::word(wire), reply));
  WireClient client = WireClient::create(server.base_url(), key());
  auto stream = client.stream(wire, std::move(request), {});
  if (!stream) return {"open failed: " + stream.error().message()};
  return drain(**stream);
}

const char* name_of(WireFormat wire) { return std::string_view(word(wire)).data(); }

constexpr WireFormat kFormats[] = {WireFormat::ChatCompletions, WireFormat::Messages, WireFormat::Responses};

TEST(WireClientStream, TextReplyWithUsageFoldedPerFormat) {
  ts::ModelReply reply;
  reply.parts = {ts::text({"Hel", "lo"})};
  reply.usage = ts::WireTokens{.input = 10, .output = 5, .cached = 3, .reasoning = 2, .cache_creation = 1};
  const std::string hel = R"(Ok(TextDelta("Hel")))";
  const std::string lo = R"(Ok(TextDelta("lo")))";
  EXPECT_EQ(round_trip(WireFormat::ChatCompletions, reply),
            (std::vector<std::string>{
                hel, lo, "Ok(Usage { input_tokens: 10, output_tokens: 5, cached_input_tokens: 3, reasoning_tokens: 2 })",
                "Ok(Done(EndTurn))"}));
  // Messages counts cached and cache-creation input as input, and has no reasoning count.
  EXPECT_EQ(round_trip(WireFormat::Messages, reply),
            (std::vector<std::string>{
                hel, lo, "Ok(Usage { input_tokens: 14, output_tokens: 5, cached_input_tokens: 3, reasoning_tokens: 0 })",
                "Ok(Done(EndTurn))"}));
  EXPECT_EQ(round_trip(WireFormat::Responses, reply),
            (std::vector<std::string>{
                hel, lo, "Ok(Usage { input_tokens: 10, output_tokens: 5, cached_input_tokens: 3, reasoning_tokens: 2 })",
                "Ok(Done(EndTurn))"}));
}

TEST(WireClientStream, ReasoningReply) {
  ts::ModelReply reply;
  reply.parts = {ts::reasoning({"Let me ", "think"}, "sig=="), ts::text({"Done."})};
  const std::vector<std::string> common = {R"(Ok(ThinkingDelta("Let me ")))", R"(Ok(ThinkingDelta("think")))"};
  auto chat = round_trip(WireFormat::ChatCompletions, reply);
  EXPECT_EQ(chat, (std::vector<std::string>{common[0], common[1], R"(Ok(TextDelta("Done.")))", "Ok(Done(EndTurn))"}));
  auto messages = round_trip(WireFormat::Messages, reply);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          common[0], common[1], R"(Ok(ThinkingSignature("sig==")))", R"(Ok(TextDelta("Done.")))",
                          "Ok(Usage { input_tokens: 0, output_tokens: 0, cached_input_tokens: 0, reasoning_tokens: 0 })",
                          "Ok(Done(EndTurn))"}));
  auto responses = round_trip(WireFormat::Responses, reply);
  EXPECT_EQ(responses,
            (std::vector<std::string>{common[0], common[1], R"(Ok(TextDelta("Done.")))", "Ok(Done(EndTurn))"}));
}

TEST(WireClientStream, TwoToolCallsWithFragmentsComeBackWithToolIds) {
  ts::ModelReply reply;
  reply.parts = {ts::tool_call("call_1", "read_file", {"{\"pa", "th\":\"a\"}"}),
                 ts::tool_call("call_2", "mcp__fs__stat", {"{\"path\"", ":\"b\"}"})};
  reply.stop = ts::ReplyStop::tool_use;
  const std::string start1 = R"(Ok(ToolCallStart { id: "call_1", name: "read_file" }))";
  const std::string start2 = R"(Ok(ToolCallStart { id: "call_2", name: "mcp:fs:stat" }))";
  const std::vector<std::string> args1 = {R"(Ok(ToolCallArgsDelta { id: "call_1", delta: "{\"pa" }))",
                                          R"(Ok(ToolCallArgsDelta { id: "call_1", delta: "th\":\"a\"}" }))"};
  const std::vector<std::string> args2 = {R"(Ok(ToolCallArgsDelta { id: "call_2", delta: "{\"path\"" }))",
                                          R"(Ok(ToolCallArgsDelta { id: "call_2", delta: ":\"b\"}" }))"};
  const std::string end1 = R"(Ok(ToolCallEnd { id: "call_1" }))";
  const std::string end2 = R"(Ok(ToolCallEnd { id: "call_2" }))";
  // Chat Completions closes its calls at the finish_reason, in index order.
  EXPECT_EQ(round_trip(WireFormat::ChatCompletions, reply),
            (std::vector<std::string>{start1, args1[0], args1[1], start2, args2[0], args2[1], end1, end2,
                                      "Ok(Done(ToolUse))"}));
  EXPECT_EQ(round_trip(WireFormat::Messages, reply),
            (std::vector<std::string>{
                start1, args1[0], args1[1], end1, start2, args2[0], args2[1], end2,
                "Ok(Usage { input_tokens: 0, output_tokens: 0, cached_input_tokens: 0, reasoning_tokens: 0 })",
                "Ok(Done(ToolUse))"}));
  EXPECT_EQ(round_trip(WireFormat::Responses, reply),
            (std::vector<std::string>{start1, args1[0], args1[1], end1, start2, args2[0], args2[1], end2,
                                      "Ok(Done(ToolUse))"}));
}

TEST(WireClientStream, ResponsesCallWithArgumentsOnlyInTheFinishedItemKeepsThem) {
  ts::ModelReply reply;
  reply.parts = {ts::ToolCallPart{"call_1", "read_file", {"{\"path\":", "\"a\"}"}, true}};
  reply.stop = ts::ReplyStop::tool_use;
  EXPECT_EQ(round_trip(WireFormat::Responses, reply),
            (std::vector<std::string>{R"(Ok(ToolCallStart { id: "call_1", name: "read_file" }))",
                                      R"(Ok(ToolCallArgsDelta { id: "call_1", delta: "{\"path\":\"a\"}" }))",
                                      R"(Ok(ToolCallEnd { id: "call_1" }))", "Ok(Done(ToolUse))"}));
}

TEST(WireClientStream, EveryStopReason) {
  struct Case {
    WireFormat wire;
    ts::ReplyStop stop;
    std::optional<std::string> word;
    std::string done;
  };
  const std::string refused_filter = R"(Ok(Done(Refusal { message: "the provider stopped the reply for content filtering" })))";
  const Case cases[] = {
      {WireFormat::ChatCompletions, ts::ReplyStop::end_turn, {}, "Ok(Done(EndTurn))"},
      {WireFormat::ChatCompletions, ts::ReplyStop::tool_use, {}, "Ok(Done(ToolUse))"},
      {WireFormat::ChatCompletions, ts::ReplyStop::max_tokens, {}, "Ok(Done(MaxTokens))"},
      {WireFormat::ChatCompletions, ts::ReplyStop::cancelled, {}, "Ok(Done(Cancelled))"},
      {WireFormat::ChatCompletions, ts::ReplyStop::refusal, {}, refused_filter},
      {WireFormat::ChatCompletions, ts::ReplyStop::end_turn, "something_new", "Ok(Done(EndTurn))"},
      {WireFormat::Messages, ts::ReplyStop::end_turn, {}, "Ok(Done(EndTurn))"},
      {WireFormat::Messages, ts::ReplyStop::tool_use, {}, "Ok(Done(ToolUse))"},
      {WireFormat::Messages, ts::ReplyStop::max_tokens, {}, "Ok(Done(MaxTokens))"},
      {WireFormat::Messages, ts::ReplyStop::end_turn, "pause_turn", "Ok(Done(ToolUse))"},
      {WireFormat::Messages, ts::ReplyStop::end_turn, "stop_sequence", "Ok(Done(EndTurn))"},
      {WireFormat::Messages, ts::ReplyStop::refusal, {},
       R"(Ok(Done(Refusal { message: "the provider refused to continue the reply" })))"},
      {WireFormat::Responses, ts::ReplyStop::end_turn, {}, "Ok(Done(EndTurn))"},
      {WireFormat::Responses, ts::ReplyStop::max_tokens, {}, "Ok(Done(MaxTokens))"},
      {WireFormat::Responses, ts::ReplyStop::max_tokens, "content_filter", "Ok(Done(MaxTokens))"},
      {WireFormat::Responses, ts::ReplyStop::refusal, {}, R"(Ok(Done(Refusal { message: "I can't" })))"},
  };
  for (const Case& c : cases) {
    ts::ModelReply reply;
    reply.parts = {ts::text({"x"})};
    if (c.wire == WireFormat::Responses && c.stop == ts::ReplyStop::refusal) {
      reply.parts.emplace_back(std::in_place_type<ts::RefusalPart>, std::vector<std::string>{"I ", "can't"});
    }
    reply.stop = c.stop;
    reply.stop_word = c.word;
    auto items = round_trip(c.wire, reply);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back(), c.done) << name_of(c.wire) << " " << static_cast<int>(c.stop);
  }
  // Responses: a reply whose only calls were hosted searches ends with tool use.
  ts::ModelReply searched;
  searched.parts = {ts::WebSearchPart{"weather"}, ts::text({"sunny"})};
  EXPECT_EQ(round_trip(WireFormat::Responses, searched),
            (std::vector<std::string>{R"(Ok(HostedToolUse { name: "web_search", query: Some("weather") }))",
                                      R"(Ok(TextDelta("sunny")))", "Ok(Done(ToolUse))"}));
}

// The recorded headers among `names`, in the order they arrived.
std::vector<std::string> our_headers(const ts::RecordedRequest& request) {
  static const std::set<std::string> kOurs = {"accept", "content-type", "anthropic-version", "session-id",
                                              "x-extra", "authorization"};
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (kOurs.contains(lower)) out.push_back(lower + ": " + value);
  }
  return out;
}

TEST(WireClientStream, SendsTheGoldenBodyAndHeadersInOrder) {
  struct Case {
    WireFormat wire;
    const char* golden;
    const char* path;
  };
  const Case cases[] = {
      {WireFormat::ChatCompletions, "chat_completions_body.json", "/v1/chat/completions"},
      {WireFormat::Messages, "messages_body.json", "/v1/messages"},
      {WireFormat::Responses, "responses_body.json", "/v1/responses"},
  };
  for (const Case& c : cases) {
    ts::ScriptedServer server;
    ts::ModelReply reply;
    reply.parts = {ts::text({"ok"})};
    server.enqueue(ts::stream_in(provider_api::word(c.wire), reply));
    WireClient client = WireClient::create(server.base_url() + "/v1//", key());
    client.set_extra_headers({{"x-extra", "configured"}});
    client.set_prompt_cache_ttl(provider_api::PromptCacheTtl::five_minutes);
    auto stream = client.stream_with_headers(c.wire, testing::rich_request(), {{"session-id", "s-1"}}, {});
    ASSERT_TRUE(stream) << stream.error().message();
    drain(**stream);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].body, testing::read_golden(c.golden)) << c.golden;
    std::vector<std::string> expected = {"accept: text/event-stream", "content-type: application/json"};
    if (c.wire == WireFormat::Messages) expected.push_back("anthropic-version: 2023-06-01");
    expected.insert(expected.end(), {"session-id: s-1", "x-extra: configured", "authorization: Bearer sk-test"});
    EXPECT_EQ(our_headers(seen[0]), expected) << c.golden;
  }
}

TEST(WireClientStream, CallerAndExtraHeadersOfOneNameAreBothSentCallerFirst) {
  ts::ScriptedServer server;
  server.enqueue(ts::chat_completions_stream({}));
  WireClient client = WireClient::create(server.base_url(), key());
  client.set_extra_headers({{"x-extra", "from-config"}});
  auto stream = client.stream_with_headers(WireFormat::ChatCompletions, small_request(), {{"x-extra", "from-call"}}, {});
  ASSERT_TRUE(stream);
  drain(**stream);
  EXPECT_EQ(server.requests()[0].header_values("x-extra"), (std::vector<std::string>{"from-call", "from-config"}));
}

// A port nothing listens on.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(WireClientFailures, HttpStatusesAndTransportFailures) {
  struct Case {
    const char* name;
    std::optional<ts::ScriptedResponse> response;  // none: connection refused
    ProviderError::Kind kind;
    std::string text;  // the display text; a trailing '*' matches any rest
  };
  std::vector<Case> cases;
  cases.push_back({"401", ts::ScriptedResponse::status(401, R"({"error":{"message":"Incorrect API key"}})"),
                   ProviderError::Unauthorized, "authentication failed: Incorrect API key"});
  cases.push_back({"403 missing", ts::ScriptedResponse::status(403, R"({"error":"missing bearer token"})"),
                   ProviderError::Unauthorized, "authentication failed: missing bearer token"});
  cases.push_back({"403 expired", ts::ScriptedResponse::status(403, R"({"message":"Token Expired"})"),
                   ProviderError::Unauthorized, "authentication failed: Token Expired"});
  cases.push_back({"403 other", ts::ScriptedResponse::status(403, R"({"error":{"message":"region not supported"}})"),
                   ProviderError::NotEntitled, "account not entitled: region not supported"});
  cases.push_back({"404", ts::ScriptedResponse::status(404, R"({"error":{"message":"no such model"}})"),
                   ProviderError::UnknownModel, "unknown model `test-model` at *"});
  cases.push_back({"408", ts::ScriptedResponse::status(408, "request timeout", "text/plain"), ProviderError::Protocol,
                   "malformed provider response: provider returned HTTP 408: request timeout"});
  cases.push_back({"429", ts::ScriptedResponse::status(429, R"({"error":"slow down"})").retry_after("1.5"),
                   ProviderError::RateLimited, "rate limited (retry after 1500ms)"});
  cases.push_back({"500", ts::ScriptedResponse::status(500, R"({"error":{"message":"internal"}})"),
                   ProviderError::Transient, "transient provider failure: internal"});
  cases.push_back({"503", ts::ScriptedResponse::status(503, ""), ProviderError::Transient,
                   "transient provider failure: "});
  cases.push_back({"refused", std::nullopt, ProviderError::Transient, "transient provider failure: *"});
  cases.push_back({"reset before the head", ts::ScriptedResponse::status(200).reset_before_head(),
                   ProviderError::Transient, "transient provider failure: *"});
  for (const Case& c : cases) {
    ts::ScriptedServer server;
    std::string base = server.base_url();
    if (c.response) {
      server.enqueue(*c.response);
    } else {
      base = fmt::format("http://127.0.0.1:{}", closed_port());
    }
    WireClient client = WireClient::create(base, key());
    auto stream = client.stream(WireFormat::ChatCompletions, small_request(), {});
    ASSERT_FALSE(stream) << c.name;
    EXPECT_EQ(stream.error().kind, c.kind) << c.name;
    const std::string text = stream.error().message();
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1)) && text.size() > c.text.size() - 1)
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
}

// A server without the route answers 404 with a body that names neither the
// model nor the address; the error names both, so that a wrong base_url is
// recognisable, and shows no credential or query of the configured address.
// Where the server's words are not about a model and the address has no
// version in its path, it says how a base_url usually goes wrong.
TEST(WireClientFailures, NotFoundNamesTheModelAskedForAndTheAddressThatAnswered) {
  struct Case {
    const char* name;
    std::string base_suffix;  // after the server's "http://127.0.0.1:<port>"
    std::string body;
    std::string path;    // the request path the message shows
    std::string answer;  // the parenthesis after the address
  };
  const std::string hint = "; if the model is right, `base_url` may lack the version in its path (`/v1` for most servers)";
  const Case cases[] = {
      {"plain text body", "", "404 page not found\n", "", "(the server answered 404: 404 page not found)" + hint},
      {"no version", "/api", "", "/api", "(the server answered 404)" + hint},
      {"empty body", "/v2", "", "/v2", "(the server answered 404)"},
      {"vendor message", "", R"({"error":{"message":"model m-x does not exist"}})", "",
       "(the server answered 404: model m-x does not exist)"},
      {"the model named", "", "test-model: no such thing", "", "(the server answered 404: test-model: no such thing)"},
      {"query secret", "/v1?key=sekret", "not here", "/v1", "(the server answered 404: not here)"},
  };
  for (const Case& c : cases) {
    for (WireFormat wire : kFormats) {
      const std::string label = fmt::format("{} / {}", c.name, name_of(wire));
      ts::ScriptedServer server;
      server.enqueue(ts::ScriptedResponse::status(404, c.body, "text/plain"));
      WireClient client = WireClient::create(server.base_url() + c.base_suffix, key());
      auto stream = client.stream(wire, small_request(), {});
      ASSERT_FALSE(stream) << label;
      EXPECT_EQ(stream.error().kind, ProviderError::UnknownModel) << label;
      const std::string path = c.base_suffix.find('?') == std::string::npos
                                   ? c.path + std::string(stream_path(wire))
                                   : c.path;  // the rest of the address went into the query
      EXPECT_EQ(stream.error().message(),
                fmt::format("unknown model `test-model` at {}{} {}", server.base_url(), path, c.answer))
          << label;
    }
  }
}

// A listing names no model: a 404 there says where nothing was found, never
// the server's own words as if they were a model id. An address without a
// version adds the likely cause, as a turn's 404 does.
TEST(WireClientFailures, NotFoundOnAListingNamesTheAddressNotAModel) {
  for (const std::string suffix : {"", "/v1"}) {
    ts::ScriptedServer server;
    server.enqueue(ts::ScriptedResponse::status(404, "404 page not found\n", "text/plain"));
    WireClient client = WireClient::create(server.base_url() + suffix, key());
    auto listing = client.fetch("/models", {});
    ASSERT_FALSE(listing);
    EXPECT_NE(listing.error().kind, ProviderError::UnknownModel);
    EXPECT_EQ(
        listing.error().message(),
        fmt::format("malformed provider response: nothing found at {}{}/models (the server answered 404: 404 page "
                    "not found){}",
                    server.base_url(), suffix,
                    suffix.empty() ? "; `base_url` may lack the version in its path (`/v1` for most servers)" : ""));
  }
}

TEST(WireClientFailures, NotFoundShowsNoUserOrPasswordOfTheAddress) {
  ts::ScriptedServer server;
  server.enqueue(ts::ScriptedResponse::status(404, "404 page not found", "text/plain"));
  const std::string base = server.base_url();
  const std::string with_login = "http://user:sekret@" + base.substr(std::string_view("http://").size());
  WireClient client = WireClient::create(with_login, key());
  auto stream = client.stream(WireFormat::ChatCompletions, small_request(), {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), fmt::format("unknown model `test-model` at {}/chat/completions (the server "
                                                  "answered 404: 404 page not found); if the model is right, "
                                                  "`base_url` may lack the version in its path (`/v1` for most "
                                                  "servers)",
                                                  base));
}

TEST(WireClientFailures, ResetInMidStreamEndsWithATransportError) {
  for (WireFormat wire : kFormats) {
    ts::ModelReply reply;
    reply.parts = {ts::text({"a", "b"})};
    auto events = events_of(wire, reply);
    events.resize(events.size() - 1);  // no terminal event
    ts::ScriptedServer server;
    server.enqueue(ts::ScriptedResponse::sse(events).pause(20ms).reset());
    WireClient client = WireClient::create(server.base_url(), key());
    auto stream = client.stream(wire, small_request(), {});
    ASSERT_TRUE(stream) << name_of(wire);
    auto items = drain(**stream);
    ASSERT_GE(items.size(), 3u) << name_of(wire);
    EXPECT_EQ(items[0], R"(Ok(TextDelta("a")))") << name_of(wire);
    EXPECT_EQ(items[1], R"(Ok(TextDelta("b")))") << name_of(wire);
    EXPECT_TRUE(items.back().starts_with(R"(Err(Transient("Transport error: )")) << name_of(wire) << items.back();
  }
}

TEST(WireClientFailures, InStreamErrorsAndMalformedFrames) {
  ts::ScriptedServer server;
  server.enqueue(ts::ScriptedResponse::sse({ts::messages_error_event("overloaded_error", "Overloaded")}));
  server.enqueue(ts::ScriptedResponse::sse({ts::responses_failed_event("boom")}));
  server.enqueue(ts::ScriptedResponse::sse({ts::malformed_event()}));
  WireClient client = WireClient::create(server.base_url(), key());
  auto a = client.stream(WireFormat::Messages, small_request(), {});
  ASSERT_TRUE(a);
  EXPECT_EQ(drain(**a), (std::vector<std::string>{R"(Err(Transient("Overloaded")))"}));
  auto b = client.stream(WireFormat::Responses, small_request(), {});
  ASSERT_TRUE(b);
  EXPECT_EQ(drain(**b), (std::vector<std::string>{R"(Err(Transient("boom")))"}));
  auto c = client.stream(WireFormat::ChatCompletions, small_request(), {});
  ASSERT_TRUE(c);
  auto items = drain(**c);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].starts_with(R"(Err(Protocol("undecodable chat_completions frame: )")) << items[0];
}

TEST(WireClientFailures, AChatCompletionsInStreamErrorCarriesTheVendorsMessage) {
  ts::ScriptedServer server;
  server.enqueue(ts::ScriptedResponse::sse(
      {ts::sse_event(R"({"error":{"message":"The server had an error processing your request.","type":"server_error"}})"),
       "data: [DONE]\n\n"}));
  WireClient client = WireClient::create(server.base_url(), key());
  auto stream = client.stream(WireFormat::ChatCompletions, small_request(), {});
  ASSERT_TRUE(stream);
  EXPECT_EQ(drain(**stream),
            (std::vector<std::string>{R"(Err(Transient("The server had an error processing your request.")))"}));
}

// A proxy or portal answering in the vendor's place: the error says what came
// instead of events, whatever the wire format.
TEST(WireClientFailures, ABodyThatIsNoEventStreamSaysWhatArrived) {
  struct Case {
    const char* name;
    ts::ScriptedResponse response;
    std::string item;
  };
  const std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>Sign in to\n  Guest Wi-Fi</title></head>"
      "<body><form>" + std::string(2000, ' ') + "</form></body></html>\n";
  std::vector<Case> cases;
  cases.push_back({"an html page", ts::ScriptedResponse::status(200, page, "text/html; charset=utf-8"),
                   R"(Err(Protocol("expected an event stream, got text/html: Sign in to Guest Wi-Fi")))"});
  cases.push_back({"a json error", ts::ScriptedResponse::status(200, R"({"error":{"message":"key revoked"}})"),
                   R"(Err(Protocol("expected an event stream, got application/json: key revoked")))"});
  cases.push_back({"plain text without a type", ts::ScriptedResponse::status(200, "  upstream\n\tunavailable \n", ""),
                   R"(Err(Protocol("expected an event stream, got a body without a content type: upstream unavailable")))"});
  for (WireFormat wire : kFormats) {
    for (const Case& c : cases) {
      ts::ScriptedServer server;
      server.enqueue(c.response);
      WireClient client = WireClient::create(server.base_url(), key());
      auto stream = client.stream(wire, small_request(), {});
      ASSERT_TRUE(stream) << c.name;
      EXPECT_EQ(drain(**stream), std::vector<std::string>{c.item}) << name_of(wire) << ": " << c.name;
    }
  }
}

TEST(WireClientFailures, SignInFailureSendsNothing) {
  ts::ScriptedServer server;
  WireClient client = WireClient::create(
      server.base_url(), std::make_shared<FakeAuth>(auth_api::AuthError{auth_api::AuthError::NotConfigured{"KEY"}}));
  auto stream = client.stream(WireFormat::Responses, small_request(), {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "authentication failed: no credential configured for `KEY`");
  auto listing = client.fetch("/models", {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind, ProviderError::Unauthorized);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(WireClientFailures, HeadersWithControlCharactersAreRefusedBeforeSending) {
  ts::ScriptedServer server;
  struct Case {
    const char* name;
    http_client::HttpHeaders extra;
    std::string token;
  };
  const Case cases[] = {
      {"configured value with a line feed", {{"x-extra", "a\nInjected: yes"}}, "sk"},
      {"configured value with CR LF", {{"x-extra", "a\r\nInjected: yes"}}, "sk"},
      {"configured name with a colon and space", {{"x-bad name", "v"}}, "sk"},
      {"token with a line feed", {}, "sk\nInjected: yes"},
      {"token with a NUL-free control character", {}, "sk\x07"},
  };
  for (const Case& c : cases) {
    WireClient client = WireClient::create(server.base_url(), key(c.token));
    client.set_extra_headers(c.extra);
    auto stream = client.stream(WireFormat::ChatCompletions, small_request(), {});
    ASSERT_FALSE(stream) << c.name;
    EXPECT_EQ(stream.error().kind, ProviderError::Protocol) << c.name << ": " << stream.error().message();
    EXPECT_EQ(stream.error().message().find("Injected"), std::string::npos) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(WireClientFailures, CustomFormatIsRefused) {
  WireClient client = WireClient::create("http://127.0.0.1:1", key());
  auto stream = client.stream(WireFormat::Custom, small_request(), {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(),
            "invalid request: this provider declares a custom wire format and cannot use the shared client");
}

TEST(WireClientCancel, CancelInMidStreamEndsTheStreamAndClosesTheTransfer) {
  ts::ScriptedServer server;
  ts::ModelReply reply;
  reply.parts = {ts::text({"a"})};
  auto events = ts::chat_completions_events(reply);
  events.resize(2);  // role chunk and the first text, then nothing
  server.enqueue(ts::ScriptedResponse::sse(events).stall());
  // Without the cancel only this limit would end the stream, as a transient
  // error; how fast the wake-up is belongs to the HTTP client's tests.
  http_client::HttpClientSettings settings;
  settings.stream_idle_timeout = 30s;
  auto http = http_client::HttpClient::create(settings);
  ASSERT_TRUE(http);
  WireClient client = WireClient::with_http_client(server.base_url(), key(), *http);
  support::CancelSource source;
  auto stream = client.stream(WireFormat::ChatCompletions, small_request(), source.token());
  ASSERT_TRUE(stream);
  EXPECT_EQ(provider_api::debug_form(*(*stream)->next()), R"(Ok(TextDelta("a")))");

  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto item = (*stream)->next();
  const auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_TRUE(item);
  EXPECT_EQ(provider_api::debug_form(*item), "Err(Cancelled)");
  EXPECT_LT(waited, 15s) << "the cancel did not end the wait";
  EXPECT_FALSE((*stream)->next());
  stream->reset();
  EXPECT_TRUE(server.wait_for_no_open_connections(5s));
}

TEST(WireClientCancel, ASilentConnectionEndsAsTransient) {
  ts::ScriptedServer server;
  ts::ModelReply reply;
  reply.parts = {ts::text({"a"})};
  auto events = ts::messages_events(reply);
  events.resize(4);  // start, ping, block start, first text
  server.enqueue(ts::ScriptedResponse::sse(events).stall());
  http_client::HttpClientSettings settings;
  settings.stream_idle_timeout = 300ms;
  auto http = http_client::HttpClient::create(settings);
  ASSERT_TRUE(http);
  WireClient client = WireClient::with_http_client(server.base_url(), key(), *http);
  auto stream = client.stream(WireFormat::Messages, small_request(), {});
  ASSERT_TRUE(stream);
  auto items = drain(**stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], R"(Ok(TextDelta("a")))");
  EXPECT_TRUE(items[1].starts_with(R"(Err(Transient("Transport error: )")) << items[1];
}

// Keep-alive comments and pings carry no reply: a server that sends only
// those after its first delta is as stuck as a silent one, and the idle
// limit ends it the same way, however busy the connection looks.
TEST(WireClientCancel, AStreamOfOnlyCommentsAndPingsEndsAtTheIdleLimit) {
  struct Case {
    const char* name;
    WireFormat wire;
    std::vector<std::string> events;
    std::string filler;
  };
  ts::ModelReply reply;
  reply.parts = {ts::text({"a"})};
  auto chat = ts::chat_completions_events(reply);
  chat.resize(2);  // role chunk and the first text
  auto messages = ts::messages_events(reply);
  messages.resize(4);  // start, ping, block start, first text
  const Case cases[] = {
      {"keep-alive comments", WireFormat::ChatCompletions, chat, ": keep-alive\n\n"},
      {"ping events", WireFormat::Messages, messages, "event: ping\ndata: {\"type\": \"ping\"}\n\n"},
  };
  constexpr auto limit = 400ms;
  constexpr auto filler_lasts = 6s;
  for (const Case& c : cases) {
    ts::ScriptedServer server;
    auto script = ts::ScriptedResponse::sse(c.events);
    for (auto sent = 0ms; sent < filler_lasts; sent += 50ms) script.pause(50ms).send(c.filler);
    server.enqueue(std::move(script.stall()));
    http_client::HttpClientSettings settings;
    settings.stream_idle_timeout = limit;
    auto http = http_client::HttpClient::create(settings);
    ASSERT_TRUE(http);
    WireClient client = WireClient::with_http_client(server.base_url(), key(), *http);
    auto stream = client.stream(c.wire, small_request(), {});
    ASSERT_TRUE(stream) << c.name;
    const auto started = std::chrono::steady_clock::now();
    auto items = drain(**stream);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(items.size(), 2u) << c.name;
    EXPECT_EQ(items[0], R"(Ok(TextDelta("a")))") << c.name;
    EXPECT_TRUE(items[1].starts_with(R"(Err(Transient("Transport error: timed out)")) << c.name << ": " << items[1];
    EXPECT_LT(waited, filler_lasts / 2) << c.name << ": the filler kept the stream alive";
    EXPECT_GE(waited, limit) << c.name;
    stream->reset();
    EXPECT_TRUE(server.wait_for_no_open_connections(5s)) << c.name;
  }
}

// The limit is the server's silence: time the consumer takes between
// reads, however long, does not count against it.
TEST(WireClientCancel, AConsumerSlowerThanTheIdleLimitIsNotCutOff) {
  ts::ScriptedServer server;
  ts::ModelReply reply;
  reply.parts = {ts::text({"a", "b"})};
  auto events = ts::chat_completions_events(reply);
  auto script = ts::ScriptedResponse::sse({});
  for (auto& event : events) script.send(std::move(event)).pause(50ms);
  server.enqueue(std::move(script));
  http_client::HttpClientSettings settings;
  settings.stream_idle_timeout = 300ms;
  auto http = http_client::HttpClient::create(settings);
  ASSERT_TRUE(http);
  WireClient client = WireClient::with_http_client(server.base_url(), key(), *http);
  auto stream = client.stream(WireFormat::ChatCompletions, small_request(), {});
  ASSERT_TRUE(stream);
  std::vector<std::string> items;
  while (auto item = (*stream)->next()) {
    items.push_back(provider_api::debug_form(*item));
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0], R"(Ok(TextDelta("a")))");
  EXPECT_EQ(items[1], R"(Ok(TextDelta("b")))");
  for (const auto& item : items) EXPECT_FALSE(item.starts_with("Err(")) << item;
}

TEST(WireClientFetch, ListingsCarryTheVersionHeaderOnlyForMessages) {
  ts::ScriptedServer server;
  for (int i = 0; i < 3; ++i) server.enqueue_for("/v1/models", ts::ScriptedResponse::status(200, R"({"data":[]})"));
  WireClient client = WireClient::create(server.base_url() + "/v1/", key());
  ASSERT_EQ(client.fetch_with("/models", WireFormat::Messages, {}).value_or("failed"), R"({"data":[]})");
  ASSERT_TRUE(client.fetch_with("/models", WireFormat::Responses, {}));
  ASSERT_TRUE(client.fetch("/models", {}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  for (const auto& request : seen) EXPECT_NE(request.header("accept"), "text/event-stream");
  EXPECT_EQ(seen[1].header("anthropic-version"), std::nullopt);
  EXPECT_EQ(seen[2].header("anthropic-version"), std::nullopt);
}

TEST(WireClientFetch, StatusFailuresOfListingsAndPosts) {
  ts::ScriptedServer server;
  server.enqueue(ts::ScriptedResponse::status(401, R"({"error":"bad key"})"));
  server.enqueue(ts::ScriptedResponse::status(200, R"({"answer":1})"));
  WireClient client = WireClient::create(server.base_url(), key());
  auto listing = client.fetch("/models", {});
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "authentication failed: bad key");
  auto posted = client.post("/search", R"({"q":"x"})", {});
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, R"({"answer":1})");
  auto seen = server.requests();
  EXPECT_EQ(seen[1].body, R"({"q":"x"})");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
}

TEST(WireClient, BaseAddressLosesEveryTrailingSlash) {
  EXPECT_EQ(WireClient::create("http://h/v1//", key()).base_url(), "http://h/v1");
  EXPECT_EQ(WireClient::create("///", key()).base_url(), "");
  EXPECT_EQ(WireClient::create("http://h/v1", key()).base_url(), "http://h/v1");
}

}  // namespace
}  // namespace vesk::wire
