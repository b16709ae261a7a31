/*
 * Tests both HTTP transports against a scripted local server: each test queues canned responses,
 * drives an `McpServer` built by `remote_server` or an `HttpConnection` directly, then checks the
 * requests the server recorded (method, path, headers, JSON body, bearer token) and the exact
 * result or error text. Streamable cases cover the discovery handshake, the fallback to
 * `initialize`, how one POST's answer or failure is read, the size limit, deadlines and
 * cancellation. Endpoint cases cover how a legacy endpoint is resolved. Legacy SSE cases cover
 * opening the stream, routing answers by id, the stream's lifetime and failing waiters when the
 * stream ends.
 */
#include "mcp/http_transport.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "mcp/server.hpp"
#include "tests/support/scripted_server.hpp"

namespace vesk::mcp {
namespace http_transport_test {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::ScriptedResponse;
using test_support::ScriptedServer;
using test_support::sse_event;

// A bearer source that hands out "old" and, on refresh, "new" while it has one.
class CountingBearer final : public BearerSource {
 public:
  // `renews` decides whether a refresh yields "new" or nothing, which decides whether a 401 is
  // retried.
  explicit CountingBearer(bool renews) : renews_(renews) {}
  std::optional<std::string> bearer(const support::CancelToken&) override { return "old"; }
  // Each refresh is counted, so the opening-failure cases can check that no refresh was attempted.
  std::optional<std::string> refresh(const support::CancelToken&) override {
    ++refreshes;
    return renews_ ? std::optional<std::string>("new") : std::nullopt;
  }
  std::atomic<int> refreshes{0};

 private:
  bool renews_;
};

// `ordered_json` keeps the keys in the order jsonrpc, id, result in the dumped text.
std::string reply(std::uint64_t id, const ordered_json& result) {
  return ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

// A successful answer to `server/discover`; with it the handshake ends after one exchange, as the
// two-request count in the first test shows.
std::string modern(std::uint64_t id) { return reply(id, {{"supportedVersions", {"2026-07-28"}}}); }

ScriptedResponse json(std::string body) { return ScriptedResponse::status(200, std::move(body)); }

// The server is named `remote` under plugin `local`, the names the error texts quote. The
// credentials callback ignores both of its arguments; with no bearer it is never set, and requests
// then carry no Authorization header.
McpServer remote_server(plugin::McpTransport transport, std::shared_ptr<BearerSource> bearer = nullptr,
                        std::uint64_t startup_ms = 8000) {
  McpOptions options;
  options.startup_timeout_ms = startup_ms;
  if (bearer) options.credentials = [bearer](std::string_view, std::string_view) { return bearer; };
  return McpServer(plugin::ResolvedMcpServer{"local", "remote", std::move(transport), "", false}, options);
}

plugin::McpTransport http_at(const ScriptedServer& server, plugin::NamedValues headers = {}) {
  return {plugin::McpTransport::Http{server.base_url() + "/mcp", std::move(headers)}};
}

// The `/mcp/sse` path is what `enqueue_for` routes the stream script by, and what the no-endpoint
// error quotes.
plugin::McpTransport sse_at(const ScriptedServer& server, plugin::NamedValues headers = {}) {
  return {plugin::McpTransport::Sse{server.base_url() + "/mcp/sse", std::move(headers)}};
}

// `ordered_json::parse` throws on a body that is not JSON, so this also asserts that the body is
// JSON.
ordered_json body_of(const test_support::RecordedRequest& request) { return ordered_json::parse(request.body); }

TEST(StreamableHttp, CarriesTheHandshakeAndFindsTheAnswerInAnEventStream) {
  ::setenv("VESK_MCP_HTTP_TEST_KEY", "k-123", 1);
  ScriptedServer server;
  // The header name is capitalised here and looked up in lower case later, so session capture must
  // ignore case.
  server.enqueue(json(modern(1)).header("Mcp-Session-Id", "s-1"));
  // A notification and a server request with another id come first; what
  // follows the answer is never read.
  const std::string split_name = "\xC3\xA9t\xC3\xA9";
  std::string answer = sse_event(reply(2, {{"tools", {{{"name", split_name}}}}}));
  // The cut falls one byte past the first 0xC3 byte, inside a multi-byte character, so the reader
  // must join bytes that arrive in separate reads before decoding.
  const std::size_t cut = answer.find("\xC3") + 1;  // inside the first character
  // A notification without an id and a server request with id 7 must both be skipped. `stall`
  // keeps the stream open, so the request only finishes if reading stops once id 2 is answered.
  server.enqueue(ScriptedResponse::sse({sse_event(R"({"jsonrpc":"2.0","method":"notifications/progress"})"),
                                        sse_event(R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "message"),
                                        answer.substr(0, cut)})
                     .pause(50ms)  // so that the character is most likely read in two pieces
                     .send(answer.substr(cut))
                     .stall());
  auto bearer = std::make_shared<CountingBearer>(true);
  // The configured `accept` is sent after the transport's own accept value, as a second value, in
  // that order.
  McpServer mcp = remote_server(http_at(server, {{"x-key", "${VESK_MCP_HTTP_TEST_KEY}"}, {"accept", "*/*"}}), bearer);
  auto tools = mcp.list_tools();
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, split_name);

  auto seen = server.requests();
  // Only two POSTs are made, because the discovery answer made an `initialize` exchange
  // unnecessary.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(body_of(seen[0])["method"], "server/discover");
  EXPECT_EQ(body_of(seen[0])["id"], 1);
  EXPECT_EQ(body_of(seen[1])["method"], "tools/list");
  EXPECT_EQ(body_of(seen[1])["id"], 2);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/mcp");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header_values("accept"), (std::vector<std::string>{"application/json, text/event-stream", "*/*"}));
    EXPECT_EQ(request.header("x-key"), "k-123");
    EXPECT_EQ(request.header("authorization"), "Bearer old");
  }
  // The first POST has no session yet; the id captured from its answer rides on the next one.
  EXPECT_FALSE(seen[0].header("mcp-session-id"));
  EXPECT_EQ(seen[1].header("mcp-session-id"), "s-1");
}

// A -32601 answer to discovery leads to `initialize` and then `notifications/initialized`. The ids
// keep counting across the fallback, so `tools/list` gets id 3.
TEST(StreamableHttp, AnOlderServerGetsTheInitializeExchange) {
  ScriptedServer server;
  server.enqueue(json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method"}})"));
  server.enqueue(json(reply(2, {{"protocolVersion", "2025-06-18"}})).header("mcp-session-id", "s-2"));
  // The 202 with an empty body is accepted as the answer to the notification.
  server.enqueue(ScriptedResponse::status(202, ""));
  server.enqueue(json(reply(3, {{"tools", ordered_json::array()}})));
  McpServer mcp = remote_server(http_at(server));
  auto tools = mcp.list_tools();
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_TRUE(tools->empty());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::string> methods;
  for (const auto& request : seen) methods.push_back(body_of(request)["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"server/discover", "initialize", "notifications/initialized", "tools/list"}));
  EXPECT_FALSE(body_of(seen[2]).contains("id"));
  EXPECT_EQ(body_of(seen[3])["id"], 3);
  EXPECT_EQ(seen[2].header("mcp-session-id"), "s-2");
  EXPECT_FALSE(seen[2].header("authorization")) << "no credentials, no token";
}

// Each case gets a fresh server and connection, so ids start at 1. Outcomes are compared by
// prefix, since some error texts end in parser detail.
TEST(StreamableHttp, AnswersAndFailuresOfOnePost) {
  // 100000 nested arrays go past the parser's nesting limit, which is reported as a body that is
  // not JSON.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string label;
    std::vector<ScriptedResponse> answers;
    bool renews;
    std::string outcome;  // the result's dump, or the error text
    std::vector<std::string> tokens;
  };
  const std::string refused = "could not send `tools/call` to the server: ";
  std::vector<Case> cases;
  // A JSON body answering one POST is taken as that request's answer even though its id is 99, not
  // 1.
  cases.push_back({"another id is still the answer", {json(reply(99, "yes"))}, true, "\"yes\"", {"Bearer old"}});
  // A 500 is reported with its status text and is not retried.
  cases.push_back({"500 keeps its session id",
                   {ScriptedResponse::status(500, "").header("mcp-session-id", "s-9")},
                   true,
                   refused + "the server answered 500 Internal Server Error",
                   {"Bearer old"}});
  // The scheme is matched without regard to case and anywhere in the challenge list. The first 401
  // triggers a refresh and one retry with "new"; a second 401 ends in the login hint rather than
  // another refresh.
  cases.push_back({"bearer challenge",
                   {ScriptedResponse::status(401, "").header("WWW-Authenticate", "x, BeArEr realm=\"m\""),
                    ScriptedResponse::status(401, "").header("WWW-Authenticate", "Bearer")},
                   true,
                   refused + "`remote` needs authorization — run `vesk mcp login remote`",
                   {"Bearer old", "Bearer new"}});
  // When the source cannot renew, the request is not retried, and a non-Bearer challenge gets the
  // plain 401 text without a login hint.
  cases.push_back({"basic challenge, no renewal",
                   {ScriptedResponse::status(401, "").header("WWW-Authenticate", "Basic realm=\"m\"")},
                   false,
                   refused + "`remote` refused the request as unauthorized (401)",
                   {"Bearer old"}});
  // A 401 with no challenge header still leads to a refresh, and the retry's answer is used.
  cases.push_back({"a renewed token is sent once",
                   {ScriptedResponse::status(401, ""), json(reply(1, "after"))},
                   true,
                   "\"after\"",
                   {"Bearer old", "Bearer new"}});
  // A 202 has an empty body, which cannot be a request's answer.
  cases.push_back({"202 to a request",
                   {ScriptedResponse::status(202, "")},
                   true,
                   "the server answered `tools/call` with an unusable result: its body is not JSON: ",
                   {"Bearer old"}});
  cases.push_back({"nesting beyond the limit",
                   {json(deep)},
                   true,
                   "the server answered `tools/call` with an unusable result: its body is not JSON: ",
                   {"Bearer old"}});
  // Inside an event stream the id must match: id 5 is skipped, and the stream ends without an
  // answer for id 1.
  cases.push_back({"stream ends before the answer",
                   {ScriptedResponse::sse({sse_event(reply(5, "other"))})},
                   true,
                   "the server closed its connection before answering `tools/call`",
                   {"Bearer old"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server;
    for (auto& answer : c.answers) server.enqueue(std::move(answer));
    auto bearer = std::make_shared<CountingBearer>(c.renews);
    auto connection = HttpConnection::streamable({server.base_url() + "/mcp", {}, "remote", bearer});
    ASSERT_TRUE(connection);
    auto result = (*connection)->request("tools/call", ordered_json::object(), 20000, {});
    // On success the result's JSON dump is compared; otherwise the error text is.
    const std::string outcome = result ? (*result)->dump() : result.error().text();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    std::vector<std::string> tokens;
    // A request without an Authorization header is recorded as an empty string.
    for (const auto& request : server.requests()) tokens.push_back(request.header("authorization").value_or(""));
    EXPECT_EQ(tokens, c.tokens);
  }
}

TEST(StreamableHttp, ABodyOverTheLimitFailsNamingTheServer) {
  ScriptedServer server;
  // One byte over `kMaxServerMessageBytes`; the error names the server and the limit.
  server.enqueue(json(std::string(kMaxServerMessageBytes + 1, ' ')));
  auto connection = HttpConnection::streamable({server.base_url(), {}, "big", nullptr});
  ASSERT_TRUE(connection);
  auto result = (*connection)->request("tools/call", ordered_json::object(), 60000, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "the server answered `tools/call` with an unusable result: MCP server `big` sent a message over 64 MiB");
}

TEST(StreamableHttp, AMissedDeadlineEndsTheExchange) {
  ScriptedServer server;
  // The server never sends a status line, so only the 300 ms deadline can end the request.
  server.enqueue(json(reply(1, "late")).stall_before_head());
  auto connection = HttpConnection::streamable({server.base_url(), {}, "slow", nullptr});
  ASSERT_TRUE(connection);
  auto result = (*connection)->request("tools/call", ordered_json::object(), 300, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the server did not answer `tools/call` within 300ms");
  // After the deadline the connection is closed rather than left waiting on the server.
  EXPECT_TRUE(server.wait_for_no_open_connections(10s));
}

// Notes the thread each exchange asks for its bearer on.
class ThreadNotingBearer final : public BearerSource {
 public:
  // The lock is needed because a bearer might be asked for from more than one thread. Recording
  // the calling thread shows where each exchange ran.
  std::optional<std::string> bearer(const support::CancelToken&) override {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
    return "t";
  }
  std::optional<std::string> refresh(const support::CancelToken&) override { return std::nullopt; }
  std::mutex mutex;
  std::vector<std::thread::id> threads;
};

// Against a server that never answers, the caller's cancel and the deadline
// each end the request, and the exchange runs on the caller's own thread.
TEST(StreamableHttp, ACancelOrADeadlineEndsARequestOnTheCallersThread) {
  ScriptedServer server;
  server.enqueue(json(reply(1, "late")).stall_before_head());
  server.enqueue(json(reply(2, "late")).stall_before_head());
  auto bearer = std::make_shared<ThreadNotingBearer>();
  auto connection = HttpConnection::streamable({server.base_url(), {}, "silent", bearer});
  ASSERT_TRUE(connection);
  support::CancelSource cancel;
  // Cancelling only after the first request reaches the server makes the cancel hit an exchange
  // already in flight, not one not yet sent.
  std::jthread canceller([&] {
    if (server.wait_for_requests(1, 60s)) cancel.cancel();
  });
  // A 600000 ms deadline leaves the cancel as the only thing that can end this request.
  auto cancelled = (*connection)->request("tools/call", ordered_json::object(), 600000, cancel.token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "cancelled before the server answered `tools/call`");
  auto late = (*connection)->request("tools/call", ordered_json::object(), 300, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the server did not answer `tools/call` within 300ms");
  // Both bearer lookups, one per exchange, happened on the test's own thread.
  EXPECT_EQ(bearer->threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
  EXPECT_TRUE(server.wait_for_no_open_connections(10s));
}

TEST(HttpEndpoint, IsTakenAgainstTheOriginOfTheConfiguredUrl) {
  struct Case {
    std::string base, endpoint, absolute;
  };
  // The base URL's path, query and fragment are dropped. A relative endpoint is placed under the
  // root of the origin, an absolute endpoint is kept as it is, and user info in the base is kept.
  const std::vector<Case> cases = {
      {"http://h:1/mcp/sse", "/messages?session=1", "http://h:1/messages?session=1"},
      {"http://h:1/mcp/sse", "messages", "http://h:1/messages"},
      {"http://h:1/mcp/sse", "https://other/x", "https://other/x"},
      {"http://h:1?q=1", "/m", "http://h:1/m"},
      {"http://h:1#f", "m?s=2", "http://h:1/m?s=2"},
      {"http://u:p@h:1/mcp/sse", "/m", "http://u:p@h:1/m"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute(c.base, c.endpoint), c.absolute) << c.base << " " << c.endpoint;
}

// The spaces around the endpoint's data are trimmed, as the target `/messages?session=abc` shows.
// Each `await_requests` holds an answer back until its POST has arrived. The second endpoint
// event, on another host, changes nothing. A message with id 2 that also names a method is still
// routed as the answer, and the later reply with id 2 finds nobody waiting.
TEST(LegacySse, PostsToTheNamedEndpointAndRoutesAnswersById) {
  ScriptedServer server;
  // Requests in order: the GET, then each POST. The stream answers a POST
  // only once it has arrived.
  server.enqueue_for("/mcp/sse",
                     ScriptedResponse::sse({"event: endpoint\ndata:   /messages?session=abc  \n\n"})
                         .await_requests(2)
                         .send(sse_event(modern(1), "message"))
                         .send("event: endpoint\ndata: http://elsewhere.example/x\n\n")
                         .await_requests(3)
                         .send(sse_event(R"({"jsonrpc":"2.0","id":2,"method":"ping","result":{"tools":[{"name":"a"}]}})"))
                         .send(sse_event(reply(2, {{"tools", ordered_json::array()}})))
                         .await_requests(4)
                         .send(sse_event(reply(3, "called")))
                         .stall());
  // One 202 each for the three POSTs: discovery, `tools/list` and `tools/call`.
  for (int i = 0; i < 3; ++i) server.enqueue_for("/messages", ScriptedResponse::status(202, ""));
  auto bearer = std::make_shared<CountingBearer>(true);
  McpServer mcp = remote_server(sse_at(server, {{"x-team", "blue"}}), bearer);
  auto tools = mcp.list_tools();
  ASSERT_TRUE(tools) << tools.error();
  // Only the first answer with id 2 is used, so the tools list holds "a" rather than being empty.
  ASSERT_EQ(tools->size(), 1u);  // the first answer with id 2 wins
  EXPECT_EQ((*tools)[0].name, "a");
  auto called = mcp.call_tool("a", ordered_json::object(), 20000);
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ(**called, "called");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The stream is opened with a GET that carries no body and no content type.
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
  EXPECT_FALSE(seen[0].header("content-type"));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("x-team"), "blue") << i;
    EXPECT_EQ(seen[i].header("authorization"), "Bearer old") << i;
    if (i > 0) {
      // Every POST goes to the first endpoint named, not to the later one on another host.
      EXPECT_EQ(seen[i].target, "/messages?session=abc") << i;
    }
  }
}

TEST(LegacySse, OpeningFailuresEndTheStream) {
  struct Case {
    std::string label;
    ScriptedResponse stream;
    std::string error;
  };
  const std::string prefix = "could not reach MCP server `remote` from plugin `local`: ";
  std::vector<Case> cases;
  // An empty expected text stands for the no-endpoint-in-time message, which needs the server's
  // URL and is built below.
  cases.push_back({"no endpoint in time", ScriptedResponse::sse({": waiting\n\n"}).stall(), ""});
  cases.push_back({"endpoint on another host",
                   ScriptedResponse::sse({"event: endpoint\ndata: http://other.example/messages\n\n"}).stall(),
                   "named an endpoint on another origin"});
  cases.push_back({"endpoint on another port",
                   ScriptedResponse::sse({"event: endpoint\ndata: http://127.0.0.1:1/messages\n\n"}).stall(),
                   "named an endpoint on another origin"});
  // A data-only event names no endpoint, and the response then ends.
  cases.push_back({"closed first", ScriptedResponse::sse({"data: {}\n\n"}), "closed before it named an endpoint"});
  cases.push_back({"refused", ScriptedResponse::status(503, ""), "answered 503 Service Unavailable"});
  cases.push_back({"unauthorized",
                   ScriptedResponse::status(401, "").header("www-authenticate", "Bearer"),
                   "`remote` needs authorization — run `vesk mcp login remote`"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server;
    server.enqueue_for("/mcp/sse", c.stream);
    auto bearer = std::make_shared<CountingBearer>(true);
    // A 600 ms startup limit keeps the no-endpoint case short.
    McpServer mcp = remote_server(sse_at(server), bearer, 600);
    auto session = mcp.connect();
    ASSERT_FALSE(session);
    const std::string expected =
        c.error.empty() ? fmt::format("the event stream at {}/mcp/sse named no endpoint within 600ms", server.base_url())
                        : c.error;
    EXPECT_TRUE(session.error().starts_with(prefix)) << session.error();
    EXPECT_NE(session.error().find(expected), std::string::npos) << session.error();
    // Only the GET reached the server; no POST follows a failed opening.
    EXPECT_EQ(server.request_count(), 1u) << "nothing is posted";
    // Even a Bearer challenge on the stream leads to no refresh while it is being opened.
    EXPECT_EQ(bearer->refreshes, 0);
    // A stream that was left open is closed; a finished answer may keep
    // its connection for reuse.
    if (!c.stream.steps.empty() && c.stream.steps.back().kind == ScriptedResponse::Step::Kind::stall) {
      EXPECT_TRUE(server.wait_for_no_open_connections(10s));
    }
  }
}

TEST(LegacySse, TheStreamLivesAsLongAsTheConnection) {
  ScriptedServer server;
  server.enqueue_for("/mcp/sse", ScriptedResponse::sse({"event: endpoint\ndata: /messages\n\n"}).stall());
  // Closed after the answer, so that only the stream stays open.
  server.enqueue_for("/messages", ScriptedResponse::status(202, "").framing(test_support::Framing::close));
  auto connection = HttpConnection::sse({server.base_url() + "/mcp/sse", {}, "remote", nullptr}, 8000);
  ASSERT_TRUE(connection) << connection.error();
  // A caller that stopped waiting leaves no entry behind.
  auto result = (*connection)->request("tools/call", ordered_json::object(), 300, {});
  ASSERT_FALSE(result);
  EXPECT_EQ((*connection)->awaited(), 0u);
  // Both the GET and the POST must have arrived before the connection is dropped.
  ASSERT_TRUE(server.wait_for_requests(2, 10s));
  // Dropping the last reference runs the destructor, which closes the stream and joins the reader.
  connection->reset();
  EXPECT_TRUE(server.wait_for_no_open_connections(10s));
}

TEST(LegacySse, AnEndedStreamFailsEveryWaitingRequest) {
  ScriptedServer server;
  // The stream closes only after the GET and both POSTs have arrived, so both requests are waiting
  // when it ends.
  server.enqueue_for("/mcp/sse",
                     ScriptedResponse::sse({"event: endpoint\ndata: /messages\n\n"}).await_requests(3).close());
  for (int i = 0; i < 2; ++i) server.enqueue_for("/messages", ScriptedResponse::status(202, ""));
  auto connection = HttpConnection::sse({server.base_url() + "/mcp/sse", {}, "remote", nullptr}, 8000);
  ASSERT_TRUE(connection) << connection.error();
  std::optional<RpcResult> first;
  std::jthread other([&] { first = (*connection)->request("a", ordered_json::object(), 20000, {}); });
  auto second = (*connection)->request("b", ordered_json::object(), 20000, {});
  other.join();
  // Both waiters get the same text, naming "a pending request" rather than `a` or `b`.
  const std::string closed = "the server closed its connection before answering `a pending request`";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), closed);
  // `first` must be set and must hold an error.
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().text(), closed);
}

}  // namespace http_transport_test
}  // namespace vesk::mcp
