/*
 * Exercises HttpClient against a ScriptedServer on loopback, covering streaming, body framings,
 * header order, request checks, status codes, failure kinds, idle limits, cancel latency,
 * connection reuse and closing, threads, body limits, methods and proxies. Each test scripts the
 * server's replies and sends through a client from make_client. It then checks both the response
 * and what the server recorded.
 */
#include "http-client/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/scripted_server.hpp"

namespace vesk::http_client {
namespace {

using namespace std::chrono_literals;
using test_support::Framing;
using test_support::ScriptedResponse;
using test_support::ScriptedServer;
using Clock = std::chrono::steady_clock;

// Proxy environment variables are ignored so requests reach the local server directly whatever the
// machine's settings.
std::shared_ptr<HttpClient> make_client(HttpClientSettings settings = {}) {
  settings.proxy_from_environment = false;
  auto client = HttpClient::create(std::move(settings));
  EXPECT_TRUE(client) << client.error().message;
  return *client;
}

// The usual request shape in these tests: a POST with a JSON content type and, by default, the
// body "{}".
HttpRequest post(const ScriptedServer& server, std::string path, std::string body = "{}") {
  HttpRequest request;
  request.method = "POST";
  request.url = server.base_url() + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// Reads until the end or an error; returns the pieces and the error, if any.
struct Drained {
  std::vector<std::string> pieces;
  std::optional<HttpError> error;
  // Joins the pieces in the order they arrived.
  std::string all() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
};

// Reads with an empty token until the end or the first error, keeping the pieces that came before
// the error.
Drained drain(HttpResponse& response) {
  Drained out;
  for (;;) {
    auto piece = response.read_some({});
    if (!piece) {
      out.error = piece.error();
      return out;
    }
    if (!*piece) return out;
    out.pieces.push_back(std::move(**piece));
  }
}

// Finds a loopback port with nothing listening: binding to port 0 lets the kernel pick a free one,
// and getsockname reads it back before the socket is closed.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound but never listening: connecting is refused
  return ntohs(address.sin_port);
}

TEST(HttpClient, HandsOutTheBodyAsItStreams) {
  // The server never finishes this body, so a piece can only come out if the
  // client hands pieces on as they arrive.
  ScriptedServer server;
  // Two events 20 ms apart, then the server holds the connection open without ending the body.
  server.enqueue(ScriptedResponse::sse({"data: one\n\n"}).pause(20ms).send("data: two\n\n").stall());
  HttpClientSettings settings;
  settings.stream_idle_timeout = 10s;  // only bounds a failing run
  auto client = make_client(settings);
  auto response = client->send(post(server, "/stream"), {});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("content-type"), "text/event-stream");
  std::string got;
  // 22 is the length of both events together (11 bytes each), so the loop stops once both have
  // arrived, however they were split.
  while (got.size() < 22) {
    auto piece = response->read_some({});
    ASSERT_TRUE(piece && *piece);
    got += **piece;
  }
  EXPECT_EQ(got, "data: one\n\ndata: two\n\n");
}

TEST(HttpClient, BodyArrivesWhateverTheFraming) {
  // The same body under Content-Length, chunked and close-delimited framing must read back as
  // "abcd" each time.
  for (Framing framing : {Framing::content_length, Framing::chunked, Framing::close}) {
    ScriptedServer server;
    server.enqueue(ScriptedResponse::status(200, "ab", "text/plain").send("cd").framing(framing));
    auto client = make_client();
    auto response = client->send(post(server, "/"), {});
    ASSERT_TRUE(response) << response.error().message;
    auto body = response->read_all({});
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "abcd");
  }
}

TEST(HttpClient, SendsHeadersInOrderWithDuplicatesAndNothingUnasked) {
  ScriptedServer server;
  server.enqueue(ScriptedResponse::status(200, "{}"));
  auto client = make_client();
  // The query string checks that the target goes out unchanged, and the 5000-byte body that a
  // larger body arrives intact.
  HttpRequest request = post(server, "/v1/messages?beta=true", std::string(5000, 'x'));
  // The caller's lower-case content-type must appear just once, X-Empty goes out in curl's "Name;"
  // form, and X-Tab shows that a tab inside a value is allowed.
  request.headers = {{"X-B", "1"},    {"content-type", "application/json"},
                     {"X-A", "2"},    {"X-B", "3"},
                     {"X-Empty", ""}, {"X-Tab", "a\tb"}};
  auto response = client->send(request, {});
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_TRUE(response->read_all({}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(seen[0].body, std::string(5000, 'x'));
  std::vector<std::pair<std::string, std::string>> custom;
  // Host and Content-Length are added by curl, so they are left out; everything else must match
  // the given headers exactly, in order.
  for (const auto& [name, value] : seen[0].headers) {
    if (name != "Host" && name != "Content-Length") custom.emplace_back(name, value);
  }
  std::vector<std::pair<std::string, std::string>> expected = {{"X-B", "1"},    {"content-type", "application/json"},
                                                               {"X-A", "2"},    {"X-B", "3"},
                                                               {"X-Empty", ""}, {"X-Tab", "a\tb"}};
  EXPECT_EQ(custom, expected);
  // Accept and Expect were not given, so the "Name:" lines must have switched off curl's defaults.
  EXPECT_FALSE(seen[0].header("accept"));
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST(HttpClient, ResponseHeadersKeepOrderAndDuplicates) {
  ScriptedServer server;
  server.enqueue(ScriptedResponse::status(200, "ok", "text/plain")
                     .header("X-Dup", "first")
                     .header("Set-Cookie", "a=1")
                     .header("x-dup", "second"));
  auto client = make_client();
  auto response = client->send(post(server, "/"), {});
  ASSERT_TRUE(response);
  HttpHeaders dups;
  for (const auto& h : response->headers()) {
    if (h.name == "X-Dup" || h.name == "x-dup" || h.name == "Set-Cookie") dups.push_back(h);
  }
  HttpHeaders expected = {{"X-Dup", "first"}, {"Set-Cookie", "a=1"}, {"x-dup", "second"}};
  EXPECT_EQ(dups, expected);
  // The lookup ignores case and returns the first of the duplicates.
  EXPECT_EQ(response->header("X-DUP"), "first");
}

// Every refused case must fail before the server sees a connection, as the counts at the end
// check.
TEST(HttpClient, RefusesBadRequestsBeforeConnecting) {
  ScriptedServer server;
  auto client = make_client();
  struct Bad {
    const char* name;
    HttpHeader header;
  };
  const std::vector<Bad> bad_headers = {
      {"cr lf in value", {"Authorization", "Bearer x\r\nX-Injected: 1"}},
      {"lf in value", {"X-Key", "abc\ndef"}},
      {"cr in value", {"X-Key", "abc\r"}},
      {"nul in value", {"X-Key", std::string("a\0b", 3)}},
      {"control in value", {"X-Key", "a\x01"}},
      {"del in value", {"X-Key", "a\x7f"}},
      {"non-ascii in value", {"X-Key", "caf\xC3\xA9"}},
      {"lf in name", {"X-Key\n", "v"}},
      {"space in name", {"X Key", "v"}},
      {"colon in name", {"X:Key", "v"}},
      {"empty name", {"", "v"}},
  };
  for (const auto& bad : bad_headers) {
    SCOPED_TRACE(bad.name);
    HttpRequest request = post(server, "/");
    // A good header first shows that one bad header among good ones still fails the whole request.
    request.headers.push_back({"X-Fine", "1"});
    request.headers.push_back(bad.header);
    auto response = client->send(request, {});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::invalid_request);
    // Messages must never echo values; the first case holds a bearer token and a CR LF.
    EXPECT_EQ(response.error().message.find("Bearer"), std::string::npos) << "values stay out of messages";
    EXPECT_EQ(response.error().message.find('\n'), std::string::npos);
  }
  // An unsupported scheme, text that is no URL and an empty string must all fail as
  // invalid_request.
  for (std::string url : {std::string("ftp://127.0.0.1/"), std::string("not a url"), std::string("")}) {
    HttpRequest request = post(server, "/");
    request.url = url;
    auto response = client->send(request, {});
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, HttpErrorKind::invalid_request) << url;
  }
  HttpRequest bad_method = post(server, "/");
  // A space is not allowed in a method token.
  bad_method.method = "PO ST";
  EXPECT_EQ(client->send(bad_method, {}).error().kind, HttpErrorKind::invalid_request);

  // The short wait gives any stray connection time to reach the server before the counts are
  // checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, FailureStatusesComeBackWithTheirBodyAndHeaders) {
  struct Case {
    int status;
    const char* retry_after;
    const char* body;
  };
  // Error statuses come back as responses, not errors; Retry-After passes through as sent, a
  // fractional one included, and an empty body reads as empty.
  for (const Case& c :
       {Case{429, "1.5", "{\"error\":\"slow down\"}"}, Case{401, nullptr, "{\"error\":{\"message\":\"bad key\"}}"},
        Case{500, nullptr, "oops"}, Case{503, "2", ""}, Case{404, nullptr, "no such model"}}) {
    SCOPED_TRACE(c.status);
    ScriptedServer server;
    auto scripted = ScriptedResponse::status(c.status, c.body);
    if (c.retry_after) scripted.retry_after(c.retry_after);
    server.enqueue(scripted);
    auto client = make_client();
    auto response = client->send(post(server, "/"), {});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status(), c.status);
    if (c.retry_after) {
      EXPECT_EQ(response->header("retry-after"), c.retry_after);
    } else {
      EXPECT_FALSE(response->header("retry-after"));
    }
    auto body = response->read_all({});
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body);
  }
}

TEST(HttpClient, RefusedConnectionIsAConnectFailure) {
  auto client = make_client();
  HttpRequest request;
  // The port has nothing listening, so the connect is refused, and the message must name the
  // address.
  request.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto response = client->send(request, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::connect);
  EXPECT_NE(response.error().message.find("127.0.0.1"), std::string::npos) << response.error().message;
}

TEST(HttpClient, ResetMidStreamIsAReceiveFailureAfterTheEarlierPieces) {
  ScriptedServer server;
  // Two events, a 30 ms pause, then a connection reset in the middle of the body.
  server.enqueue(ScriptedResponse::sse({"data: one\n\n", "data: two\n\n"}).pause(30ms).reset());
  auto client = make_client();
  auto response = client->send(post(server, "/"), {});
  ASSERT_TRUE(response) << response.error().message;
  Drained got = drain(*response);
  EXPECT_EQ(got.all(), "data: one\n\ndata: two\n\n");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, HttpErrorKind::receive) << got.error->message;
  // The error sticks.
  auto again = response->read_some({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::receive);
}

TEST(HttpClient, AReplyThatIsNotHttpIsOther) {
  ScriptedServer server;
  // A non-HTTP greeting makes curl fail before any headers, which must map to kind other.
  server.enqueue(ScriptedResponse::raw("SSH-2.0-OpenSSH\r\n"));
  auto client = make_client();
  auto response = client->send(post(server, "/"), {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::other) << response.error().message;
}

TEST(HttpClient, ResetBeforeTheHeadersIsASendFailure) {
  ScriptedServer server;
  // The server resets before any status line, so the send fails with kind send.
  server.enqueue(ScriptedResponse::status(200, "{}").reset_before_head());
  auto client = make_client();
  auto response = client->send(post(server, "/"), {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::send) << response.error().message;
}

// The first block checks that a 100 ms pause passes a 1 s limit and that the stall after it times
// out; the second checks that the same limit applies while waiting for headers.
TEST(HttpClient, SilenceLongerThanTheIdleLimitIsATimeout) {
  HttpClientSettings settings;
  // The pause stays far inside the limit, so that a loaded machine cannot
  // stretch it into silence.
  settings.stream_idle_timeout = 1s;
  auto client = make_client(settings);
  {
    ScriptedServer server;
    server.enqueue(ScriptedResponse::sse({"data: one\n\n"}).pause(100ms).send("data: two\n\n").stall());
    auto response = client->send(post(server, "/"), {});
    ASSERT_TRUE(response);
    auto start = Clock::now();
    Drained got = drain(*response);
    EXPECT_EQ(got.all(), "data: one\n\ndata: two\n\n") << "a short pause is not silence";
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, HttpErrorKind::timeout) << got.error->message;
    // Generous for a loaded machine, yet far below a limit misread as seconds.
    EXPECT_LT(Clock::now() - start, 20s);
    // The timed-out transfer must also close its connection.
    EXPECT_TRUE(server.wait_for_no_open_connections(5s));
  }
  {
    ScriptedServer server;
    server.enqueue(ScriptedResponse::status(200, "{}").stall_before_head());
    auto response = client->send(post(server, "/"), {});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::timeout);
  }
}

TEST(HttpClient, ARequestSetsItsOwnIdleLimit) {
  {
    // A stream meant to idle (a standing event stream) is not cut by the
    // client's limit for model replies.
    HttpClientSettings settings;
    settings.stream_idle_timeout = 100ms;
    auto client = make_client(settings);
    ScriptedServer server;
    // The per-request zero turns off the client's 100 ms limit, so the 600 ms pause must pass.
    server.enqueue(ScriptedResponse::sse({"data: one\n\n"}).pause(600ms).send("data: two\n\n"));
    HttpRequest request = post(server, "/");
    request.idle_timeout = 0ms;
    auto response = client->send(std::move(request), {});
    ASSERT_TRUE(response);
    Drained got = drain(*response);
    EXPECT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.all(), "data: one\n\ndata: two\n\n");
  }
  {
    HttpClientSettings settings;
    settings.stream_idle_timeout = 30s;
    auto client = make_client(settings);
    ScriptedServer server;
    server.enqueue(ScriptedResponse::sse({"data: one\n\n"}).stall());
    HttpRequest request = post(server, "/");
    // The per-request 200 ms limit replaces the client's 30 s one, and the error message must name
    // it in milliseconds.
    request.idle_timeout = 200ms;
    auto response = client->send(std::move(request), {});
    ASSERT_TRUE(response);
    Drained got = drain(*response);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, HttpErrorKind::timeout);
    EXPECT_NE(got.error->message.find("200 ms"), std::string::npos) << got.error->message;
  }
}

std::shared_ptr<HttpClient> stalling_client() {
  // A cancel that did not end the wait would leave it to this limit, which
  // ends it as a timeout rather than a cancellation.
  HttpClientSettings settings;
  settings.stream_idle_timeout = 30s;
  return make_client(settings);
}

// How long a read blocked on a silent stream takes to return once cancelled.
std::chrono::nanoseconds cancel_latency_mid_stream() {
  ScriptedServer server;
  server.enqueue(ScriptedResponse::sse({"data: one\n\n"}).stall());
  auto client = stalling_client();
  support::CancelSource source;
  // send gets the same token that is cancelled later, while it is still uncancelled.
  auto response = client->send(post(server, "/"), source.token());
  EXPECT_TRUE(response);
  // One hour stands for a failed run, so best_of_three counts it as far too slow.
  if (!response) return std::chrono::hours(1);
  // The first event is read so that the next read blocks on a silent stream.
  auto first = response->read_some(source.token());
  EXPECT_TRUE(first && *first);

  // The cancel time is kept as a raw tick count in an atomic because the canceller thread writes
  // it and this thread reads it after the join.
  std::atomic<Clock::rep> cancelled_at{0};
  std::thread canceller([&] {
    // The 50 ms sleep gives the main thread time to block inside read_some.
    std::this_thread::sleep_for(50ms);
    cancelled_at = Clock::now().time_since_epoch().count();
    source.cancel();
  });
  auto next = response->read_some(source.token());
  auto returned_at = Clock::now();
  canceller.join();
  EXPECT_FALSE(next);
  if (!next) {
    EXPECT_EQ(next.error().kind, HttpErrorKind::cancelled) << next.error().message;
  }
  EXPECT_TRUE(server.wait_for_no_open_connections(5s)) << "the connection was left open";
  // Latency is measured from just before the cancel to the moment read_some returned.
  return returned_at - Clock::time_point(Clock::duration(cancelled_at.load()));
}

// How long a send waiting for a head that never comes takes to return once
// cancelled.
std::chrono::nanoseconds cancel_latency_before_head() {
  ScriptedServer server;
  server.enqueue(ScriptedResponse::status(200, "{}").stall_before_head());
  auto client = stalling_client();
  support::CancelSource source;
  std::atomic<Clock::rep> cancelled_at{0};
  std::thread canceller([&] {
    // Cancelling only after the server holds the request makes sure send is already waiting for
    // headers.
    server.wait_for_requests(1, 10s);
    cancelled_at = Clock::now().time_since_epoch().count();
    source.cancel();
  });
  auto response = client->send(post(server, "/"), source.token());
  auto returned_at = Clock::now();
  canceller.join();
  EXPECT_FALSE(response);
  if (!response) {
    EXPECT_EQ(response.error().kind, HttpErrorKind::cancelled) << response.error().message;
  }
  EXPECT_TRUE(server.wait_for_no_open_connections(5s)) << "the connection was left open";
  return returned_at - Clock::time_point(Clock::duration(cancelled_at.load()));
}

// A cancel wakes the client out of its wait on the socket at once. Were the
// wake-up lost, the wait would still end when its one-second poll ran out,
// some 950 ms after the cancel on every run. The best of three runs under
// half a second tells the two apart with room for a loaded machine; the
// cancelled kind shows each run ended by the cancel, long before the stall.
std::chrono::nanoseconds best_of_three(std::chrono::nanoseconds (*latency)()) {
  auto best = std::chrono::nanoseconds::max();
  // Stops as soon as one run is under 500 ms: runs of 950 ms and then 40 ms stop after two with a
  // best of 40 ms.
  for (int run = 0; run < 3 && best >= 500ms; ++run) best = std::min(best, latency());
  return best;
}

TEST(HttpClient, CancelMidStreamWakesTheReadAndEndsTheTransfer) {
  EXPECT_LT(best_of_three(cancel_latency_mid_stream), 500ms);
}

TEST(HttpClient, CancelWhileWaitingForHeadersWakesTheSend) {
  EXPECT_LT(best_of_three(cancel_latency_before_head), 500ms);

  ScriptedServer server;
  auto client = make_client();
  support::CancelSource already;
  // A token cancelled before send must fail without any request reaching the server.
  already.cancel();
  EXPECT_EQ(client->send(post(server, "/"), already.token()).error().kind, HttpErrorKind::cancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

// The response goes out of scope mid-stream, and the server must then see the connection close.
TEST(HttpClient, DroppingTheResponseClosesTheConnection) {
  ScriptedServer server;
  server.enqueue(ScriptedResponse::sse({"data: one\n\n"}).stall());
  auto client = make_client();
  {
    auto response = client->send(post(server, "/"), {});
    ASSERT_TRUE(response);
  }
  EXPECT_TRUE(server.wait_for_no_open_connections(5s));
}

// The first body is read to its end, so its connection serves the second request, giving one
// connection for two requests.
TEST(HttpClient, ReusesTheConnectionOfAFinishedTransfer) {
  ScriptedServer server;
  server.enqueue(ScriptedResponse::status(200, "a"));
  server.enqueue(ScriptedResponse::sse({"data: b\n\n"}));
  auto client = make_client();
  for (const char* expected : {"a", "data: b\n\n"}) {
    auto response = client->send(post(server, "/"), {});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->read_all({}).value_or("?"), expected);
  }
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.connection_count(), 1u);
}

// Eight threads share one client at once, and each must receive its own full two-event body.
TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  ScriptedServer server;
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    server.enqueue(ScriptedResponse::sse({"data: a\n\n"}).pause(20ms).send("data: b\n\n"));
  }
  auto client = make_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto response = client->send(post(server, "/"), {});
      if (response && response->read_all({}).value_or("") == "data: a\n\ndata: b\n\n") good.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads));
}

TEST(HttpClient, ReadAllRefusesABodyOverItsLimit) {
  ScriptedServer server;
  server.enqueue(ScriptedResponse::status(200, std::string(1000, 'x')));
  auto client = make_client();
  auto response = client->send(post(server, "/"), {});
  ASSERT_TRUE(response);
  // A 1000-byte body under a 100-byte limit must fail with kind other.
  auto body = response->read_all({}, 100);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpErrorKind::other);
}

// GET must send no body and no Content-Type, PUT must send its body, and DELETE goes out as a
// custom method.
TEST(HttpClient, MethodsOtherThanPost) {
  ScriptedServer server;
  for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::status(200, "ok", "text/plain"));
  auto client = make_client();
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    HttpRequest request;
    request.method = method;
    request.url = server.base_url() + "/models";
    if (std::string_view(method) == "PUT") request.body = "data";
    auto response = client->send(request, {});
    ASSERT_TRUE(response) << method;
    EXPECT_EQ(response->read_all({}).value_or(""), "ok");
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("content-type"));
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, "data");
  EXPECT_EQ(seen[2].method, "DELETE");
}

TEST(HttpClient, GoesThroughAnHttpProxyWithCredentials) {
  ScriptedServer proxy;
  proxy.enqueue(ScriptedResponse::status(200, "via proxy", "text/plain"));
  HttpClientSettings settings;
  // The proxy is a plain ScriptedServer, and the .invalid host can only be reached through it.
  settings.proxy = HttpProxy{proxy.base_url(), "user", "p@ss"};
  auto client = make_client(settings);
  HttpRequest request;
  request.url = "http://vendor.invalid/v1/models";
  auto response = client->send(request, {});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->read_all({}).value_or(""), "via proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Through an HTTP proxy, the request line carries the absolute URL.
  EXPECT_EQ(seen[0].target, "http://vendor.invalid/v1/models");
  EXPECT_EQ(seen[0].path, "/v1/models");
  // The credentials must reach the proxy as a Basic Proxy-Authorization header with exactly this
  // value.
  EXPECT_EQ(seen[0].header("proxy-authorization"), "Basic dXNlcjpwQHNz");
}

TEST(HttpClient, RefusesAProxyOfAnUnknownKind) {
  HttpClientSettings settings;
  settings.proxy = HttpProxy{"ftp://proxy:21", std::nullopt, std::nullopt};
  auto client = HttpClient::create(settings);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, HttpErrorKind::invalid_request);
}

}  // namespace
}  // namespace vesk::http_client
