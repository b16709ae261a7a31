/*
 * Drives run_device_flow against a scripted HTTP server while holding its pauses on a fake clock.
 * A table of cases lists the device answer, the token answers in order, the fake second at which
 * each poll should arrive, and the expected token or error text. For each case the flow runs on
 * another thread while the test advances the fake clock one second at a time and records when each
 * /token request shows up. A second test cancels during the first sleep.
 */
#include "oauth/device_flow.hpp"

#include <future>

#include <gtest/gtest.h>

#include "tests/support/scripted_server.hpp"

namespace vesk::oauth {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedResponse;
using test_support::ScriptedServer;

// Keeps one line per UI call, in call order, so the tests can check what the person was shown.
class RecordingUi final : public auth_api::LoginUi {
 public:
  void open_browser(std::string_view url) override { lines.push_back("open " + std::string(url)); }
  void show_device_code(std::string_view code, std::string_view uri) override {
    lines.push_back("code " + std::string(code) + " at " + std::string(uri));
  }
  void notice(std::string_view text) override { lines.push_back("notice " + std::string(text)); }
  std::vector<std::string> lines;
};

struct DeviceCase {
  std::string name;
  ScriptedResponse device;
  std::vector<ScriptedResponse> polls;
  std::vector<int> poll_seconds;  // fake seconds slept before each poll
  std::string outcome;            // the access token, or the error's text
  std::size_t slow_notices = 0;
};

ScriptedResponse device_answer(std::string extra) {
  return ScriptedResponse::status(
      200, R"({"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":"https://issuer.test/device")" + extra +
               "}");
}
ScriptedResponse oauth_error(std::string code) { return ScriptedResponse::status(400, R"({"error":")" + code + R"("})"); }
ScriptedResponse grant() { return ScriptedResponse::status(200, R"({"access_token":"at-new","expires_in":3600})"); }

TEST(DeviceFlow, PollsOnTheFakeClockUntilTheIssuerDecides) {
  std::vector<DeviceCase> cases;
  // With no interval in the answer, the default 5 seconds gives polls at 5 and 10.
  cases.push_back({"pending then grant", device_answer(""), {oauth_error("authorization_pending"), grant()}, {5, 10}, "at-new"});
  cases.push_back({"slow_down twice", device_answer(R"(,"interval":5)"),
                   {oauth_error("slow_down"), oauth_error("slow_down"), grant()}, {5, 15, 30}, "at-new", 2});
  cases.push_back({"expiry", device_answer(R"(,"interval":5,"expires_in":12)"),
                   {oauth_error("authorization_pending"), oauth_error("authorization_pending")}, {5, 10},
                   "the device code expired before it was approved"});
  cases.push_back({"access denied", device_answer(""), {oauth_error("access_denied")}, {5}, "the login flow was cancelled"});
  // These two cases fail before any poll, so the flow never sleeps and the driving loop ends at
  // once.
  cases.push_back({"a 503", ScriptedResponse::status(503, "busy"), {}, {}, "device authorization refused with HTTP 503"});
  cases.push_back({"bad user code",
                   ScriptedResponse::status(200, R"({"device_code":"d","user_code":"AB\u001bCD","verification_uri":"u"})"),
                   {}, {}, "device authorization returned a malformed user code"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.enqueue_for("/device", c.device);
    for (auto& poll : c.polls) server.enqueue_for("/token", poll);
    DeviceFlow flow{server.base_url() + "/device", [&] { return server.base_url() + "/token"; }, "client-1",
                    "openid offline_access", "https://issuer.test"};
    auto delay = std::make_shared<support::FakeClock>();
    // Only the pauses use the fake clock; the HTTP context keeps the system clock.
    HttpContext http{*http_client::HttpClient::create(), std::make_shared<support::SystemClock>()};
    RecordingUi ui;
    auto run = std::async(std::launch::async, [&] { return run_device_flow(flow, http, *delay, ui, {}); });

    auto token_requests = [&] {
      std::size_t n = 0;
      for (const auto& r : server.requests()) n += r.path == "/token";
      return n;
    };
    std::vector<int> polled;
    int elapsed = 0;
    for (;;) {
      // Spins until the flow is parked in a fake sleep or has finished, so no fake second is
      // advanced while a request is in flight.
      while (delay->sleepers() == 0 && run.wait_for(1ms) != std::future_status::ready) {
      }
      while (polled.size() < token_requests()) polled.push_back(elapsed);
      if (run.wait_for(0s) == std::future_status::ready) break;
      // Advancing one fake second per step makes poll_seconds exact to the second.
      delay->advance(1s);
      ++elapsed;
    }
    auto result = run.get();
    EXPECT_EQ(result ? result->access_token : result.error().message(), c.outcome);
    EXPECT_EQ(polled, c.poll_seconds);
    if (result) {
      EXPECT_EQ(result->issuer, "https://issuer.test");
      EXPECT_FALSE(result->account_id);
      EXPECT_FALSE(result->refresh_token);
      EXPECT_TRUE(result->expires_at);
    }
    const auto requests = server.requests();
    if (!requests.empty()) {
      // The space in the scope is written as '+'.
      EXPECT_EQ(requests[0].body, "client_id=client-1&scope=openid+offline_access");
    }
    if (requests.size() > 1) {
      // The poll's grant type has its colons escaped as %3A.
      EXPECT_EQ(requests[1].body,
                "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev-1&client_id=client-1");
      EXPECT_EQ(ui.lines.at(0), "code ABCD-1234 at https://issuer.test/device");
      EXPECT_EQ(ui.lines.at(1), "notice waiting for authorization");
    }
    EXPECT_EQ(std::count(ui.lines.begin(), ui.lines.end(), "notice the issuer asked us to poll less often"),
              static_cast<long>(c.slow_notices));
  }
}

TEST(DeviceFlow, CancellingEndsTheWaitAtOnce) {
  ScriptedServer server;
  server.enqueue_for("/device", device_answer(R"(,"verification_uri_complete":"https://issuer.test/device?c=1")"));
  DeviceFlow flow{server.base_url() + "/device", [&] { return server.base_url() + "/token"; }, "c", "s", "i"};
  auto delay = std::make_shared<support::FakeClock>();
  HttpContext http{*http_client::HttpClient::create(), std::make_shared<support::SystemClock>()};
  RecordingUi ui;
  support::CancelSource source;
  auto run = std::async(std::launch::async, [&] { return run_device_flow(flow, http, *delay, ui, source.token()); });
  // Returns once the flow is asleep on the fake clock; cancelling then must end it without any
  // time being advanced.
  ASSERT_TRUE(delay->wait_for_sleepers(1));
  source.cancel();
  EXPECT_EQ(run.get().error().message(), "the login flow was cancelled");
  // The first recorded line is the code, and the open comes second because the answer carried
  // verification_uri_complete.
  EXPECT_EQ(ui.lines.at(1), "open https://issuer.test/device?c=1");
}

}  // namespace
}  // namespace vesk::oauth
