/*
 * Checks the token helpers against fixed inputs: reading claims from the middle segment of a JWT,
 * working out expiry and staleness, turning a token answer into stored tokens, and posting to a
 * token endpoint. The endpoint cases run against a ScriptedServer that replays queued answers and
 * records requests. The time-limit case swaps in a FakeClock, so the 15 s limit passes only when
 * the test advances it.
 */
#include "oauth/tokens.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "oauth/claims.hpp"
#include "oauth/random_token.hpp"
#include "tests/support/scripted_server.hpp"

namespace vesk::oauth {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedResponse;
using test_support::ScriptedServer;

// Builds a three-segment token around a payload. The cases below expect claims with "h" and "s" as
// the outer segments, so only the middle one counts.
std::string jwt(std::string_view payload) { return "h." + base64url(payload) + ".s"; }

// Each case yields exact Claims or nothing at all, never a partial read. Unknown keys such as "x"
// are skipped, a negative exp is kept and a null exp reads as absent. A two-element array fills
// exp and sub in order. Refused: both organization spellings at once, a repeated key, fractional
// or exponent or over-wide exp, a wrong type, trailing text, nesting too deep, surplus padding,
// and a segment count other than three.
TEST(Claims, AreReadStrictlyOrNotAtAll) {
  struct Case {
    std::string token;
    std::optional<Claims> claims;
  };
  const std::vector<Case> cases = {
      {jwt(R"({"exp":-5,"sub":"u","email":"a@b","organization_id":"o","x":[1]})"),
       Claims{-5, "u", "a@b", "o", std::nullopt, std::nullopt}},
      {jwt(R"({"principal_type":"user","principal_id":"p","exp":null})"),
       Claims{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "user", "p"}},
      {jwt(R"([7,"s"])"), Claims{7, "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {jwt(R"({"org_id":"a","organization_id":"b"})"), std::nullopt},
      {jwt(R"({"sub":"a","sub":"b"})"), std::nullopt},
      {jwt(R"({"exp":1.5})"), std::nullopt},
      {jwt(R"({"exp":1e9})"), std::nullopt},
      {jwt(R"({"exp":9223372036854775808})"), std::nullopt},
      {jwt(R"({"sub":1})"), std::nullopt},
      {jwt(R"({} x)"), std::nullopt},
      {jwt(std::string(200, '[') + std::string(200, ']')), std::nullopt},  // deeper than the reader allows
      {"h." + base64url(R"({"sub":"u"})") + "==.s", std::nullopt},         // more padding than belongs
      {"h.eyJzdWIiOiJ1In0=.s", Claims{std::nullopt, "u", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"h.eyJzdWIiOiJ1In0+.s", std::nullopt},
      {"only.two", std::nullopt},
      {"a.b.c.d", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing token in the report, since the cases share one loop.
    SCOPED_TRACE(c.token);
    EXPECT_EQ(read_claims(c.token), c.claims);
  }
}

TEST(Tokens, ExpiryAndStaleness) {
  credentials::AuthTokens stored{jwt(R"({"exp":1000})"), std::nullopt, std::nullopt, std::nullopt, 5};
  EXPECT_EQ(expires_at(stored), 1000);  // the token's own claim wins
  // With exp 1000 and a skew of 60, a token counts as stale from 940 onward: 1000 - 60 = 940 is
  // stale, 939 is not.
  EXPECT_TRUE(is_stale(stored, 60, 940));
  EXPECT_FALSE(is_stale(stored, 60, 939));
  // An access token without a readable exp falls back to the stored expires_at of 5.
  stored.access_token = "opaque";
  EXPECT_EQ(expires_at(stored), 5);
  // With neither a claim nor a stored expiry, the token is never stale, however late the clock.
  stored.expires_at.reset();
  EXPECT_FALSE(is_stale(stored, 60, 1'000'000));

  // A grant without a refresh token keeps the old one, and the expiry is now plus expires_in: 100
  // + 3600 = 3700.
  auto tokens = TokenResponse{"a", std::nullopt, 3600}.into_tokens("old-rt", "acct", "iss", 100);
  EXPECT_EQ(tokens, (credentials::AuthTokens{"a", "old-rt", "acct", "iss", 3700}));
  // A lifetime that would pass the last second there is ends there, not in the past.
  const auto forever = TokenResponse{"a", std::nullopt, std::numeric_limits<std::int64_t>::max()}.into_tokens(
      std::nullopt, std::nullopt, std::nullopt, 100);
  EXPECT_EQ(forever.expires_at, std::numeric_limits<std::int64_t>::max());
}

// A 200 answer counts as granted only with an access_token and an integer expires_in. A quoted or
// fractional expires_in, or an error body with a 200 status, is unreadable. A non-2xx answer uses
// error_description, else the error code, else "http_" and the status. Control characters appear
// escaped as \x1b in the message.
TEST(TokenEndpoint, SortsAnswersIntoGrantedRefusedOrFailed) {
  struct Case {
    ScriptedResponse answer;
    std::string outcome;  // after terminal()
  };
  const std::vector<Case> cases = {
      {ScriptedResponse::status(200, R"({"access_token":"a","expires_in":-5,"refresh_token":null,"scope":"x"})"),
       "granted a"},
      {ScriptedResponse::status(200, R"({"access_token":"a","expires_in":3600.0})"),
       "token endpoint returned an unreadable grant"},
      {ScriptedResponse::status(200, R"({"access_token":"a","expires_in":"3600"})"),
       "token endpoint returned an unreadable grant"},
      {ScriptedResponse::status(200, R"({"error":"invalid_grant"})"), "token endpoint returned an unreadable grant"},
      {ScriptedResponse::status(400, R"({"error":"invalid_grant","error_description":"Refresh token expired"})"),
       "the provider rejected the credential: Refresh token expired"},
      {ScriptedResponse::status(400, R"({"error":"invalid_grant","error_description":null})"),
       "the provider rejected the credential: invalid_grant"},
      {ScriptedResponse::status(400, "{\"error\":\"bad\\u001b[2J\"}"), "the provider rejected the credential: bad\\x1b[2J"},
      {ScriptedResponse::status(502, "<html>bad gateway</html>", "text/html"),
       "the provider rejected the credential: http_502"},
  };
  ScriptedServer server;
  // Real client and system clock; these cases never reach the time limit.
  HttpContext http{*http_client::HttpClient::create(), std::make_shared<support::SystemClock>()};
  for (const auto& c : cases) {
    server.enqueue(c.answer);
    auto result = terminal(post_token(http, server.base_url() + "/token", "a=1", "application/x-www-form-urlencoded", {}));
    EXPECT_EQ(result ? "granted " + result->access_token : result.error().message(), c.outcome);
  }
  // Only the first request's shape is checked: a form POST carrying no Authorization header.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].header("authorization"));
}

TEST(TokenEndpoint, AnAnswerOverOneMebibyteIsAnErrorNamingTheEndpoint) {
  ScriptedServer server;
  // The body carries kMaxAnswer characters of token plus the JSON around them, so it passes the
  // limit by a few bytes.
  server.enqueue(ScriptedResponse::status(200, R"({"access_token":")" + std::string(kMaxAnswer, 'a') + "\"}"));
  HttpContext http{*http_client::HttpClient::create(), std::make_shared<support::SystemClock>()};
  const std::string url = server.base_url() + "/token";
  auto result = terminal(post_token(http, url, "", "application/json", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "token endpoint " + url + " answered with more than 1 MiB");
}

TEST(TokenEndpoint, TheTimeLimitRunsOnTheInjectedClock) {
  ScriptedServer server;
  // The first answer stalls before its head, giving the "unreachable" message. The second sends a
  // chunked partial body and then stalls, giving "truncated".
  server.enqueue(ScriptedResponse::status(200, "").stall_before_head());
  server.enqueue(ScriptedResponse::status(200).framing(test_support::Framing::chunked).send(R"({"access_token":)").stall());
  auto clock = std::make_shared<support::FakeClock>();
  HttpContext http{*http_client::HttpClient::create(), clock};
  for (std::string prefix : {"token endpoint unreachable: no answer within 15 s",
                             "token endpoint response truncated: no answer within 15 s"}) {
    const auto before = server.request_count();
    auto run = std::async(std::launch::async,
                          [&] { return terminal(post_token(http, server.base_url() + "/t", "", "application/json", {})); });
    // Waits until the client sleeps on the fake clock, so advancing it really moves the running
    // limit.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    ASSERT_TRUE(server.wait_for_requests(before + 1, 10s));
    // The message tells how far the answer got, so let what the server sends
    // reach the client before the limit passes.
    std::this_thread::sleep_for(200ms);
    // At 14 s the call must still be pending; the last second brings the total to exactly 15 s and
    // ends it.
    clock->advance(14s);
    EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout);
    clock->advance(1s);
    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), prefix);
  }
}

}  // namespace
}  // namespace vesk::oauth
