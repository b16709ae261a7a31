/*
 * Tests the status, retry-after, auth-phrase and transport mappings, mostly as tables. Each case
 * feeds one input and compares the resulting ProviderError, either by its kind and fields or by
 * its debug string.
 */
#include "wire/http_status.hpp"

#include <gtest/gtest.h>

#include "provider-api/stream_chunk.hpp"

namespace vesk::wire::http {
namespace {

using provider_api::ProviderError;

// Renders the error as the Err item of a stream, so expectations read like Err(Kind("text")).
std::string debug(const ProviderError& e) { return provider_api::debug_form(provider_api::StreamItem(std::unexpected(e))); }

TEST(HttpStatus, MapsStatusesToErrorKinds) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The bodies also exercise error_detail. An "error" string is kept untrimmed. A non-string or
  // message-less "error" makes the whole trimmed body the detail, even beside a top-level
  // "message". Trailing text fails the parse. A 429 drops its body, and a 403 turns on the auth
  // phrases in the raw body.
  const Case cases[] = {
      {400, R"({"error":{"message":"bad field"}})", R"(Err(InvalidRequest("bad field")))"},
      {422, R"({"error":{"message":"bad","type":"x"}})", R"(Err(InvalidRequest("bad")))"},
      {401, R"({"error":"  token expired "})", R"(Err(Unauthorized("  token expired ")))"},
      {402, "pay up", R"(Err(NotEntitled("pay up")))"},
      {403, R"({"error":{"message":"Invalid API Key"}})", R"(Err(Unauthorized("Invalid API Key")))"},
      {403, R"({"error":{"message":"region not supported"}})", R"(Err(NotEntitled("region not supported")))"},
      {403, R"({"message":"the header is missing"})", R"(Err(Unauthorized("the header is missing")))"},
      {403, "token EXPIRED", R"(Err(Unauthorized("token EXPIRED")))"},
      {404, R"({"error":{"message":"model gpt-x does not exist"}})", R"(Err(UnknownModel("model gpt-x does not exist")))"},
      {408, "timeout", R"(Err(Protocol("provider returned HTTP 408: timeout")))"},
      {300, "moved", R"(Err(Protocol("provider returned HTTP 300: moved")))"},
      {429, R"({"error":{"message":"slow"}})", "Err(RateLimited(None))"},
      {500, "\n oops \n", R"(Err(Transient("oops")))"},
      {503, "", R"(Err(Transient("")))"},
      {500, R"({"error":5,"message":"m"})", R"(Err(Transient("{\"error\":5,\"message\":\"m\"}")))"},
      {500, R"( "just a string" )", R"(Err(Transient("\"just a string\"")))"},
      {500, "[1,2]", R"(Err(Transient("[1,2]")))"},
      {500, R"({"message":"top"})", R"(Err(Transient("top")))"},
      {500, R"({"error":{"code":1},"message":"top"})", R"(Err(Transient("{\"error\":{\"code\":1},\"message\":\"top\"}")))"},
      {500, R"({"message":"m"} trailing)", R"(Err(Transient("{\"message\":\"m\"} trailing")))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug(status_error(c.status, c.body, std::nullopt)), c.error) << c.status << " " << c.body;
  }
  // Only the retry delay shows in a rate-limit message; here it is 1500 ms.
  EXPECT_EQ(status_error(429, "", 1500).message(), "rate limited (retry after 1500ms)");
}

// An overloaded server (529) that says how long to wait is waited for as a
// rate limit is, and keeps its own text; other server errors carry no wait.
TEST(HttpStatus, An529KeepsItsRetryAfterAndItsText) {
  const std::string body = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  const ProviderError overloaded = status_error(529, body, 3000);
  EXPECT_EQ(overloaded.kind, ProviderError::Transient);
  EXPECT_EQ(overloaded.text, "Overloaded");
  EXPECT_EQ(overloaded.retry_after_millis, 3000u);
  // Without a given delay the 529 carries no wait, and a 503 drops the delay it was given, since
  // only 529 copies it.
  EXPECT_EQ(status_error(529, body, std::nullopt).retry_after_millis, std::nullopt);
  EXPECT_EQ(status_error(503, body, 3000).retry_after_millis, std::nullopt);
}

TEST(HttpStatus, ReadsRetryAfterAsDecimalSeconds) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> millis;
  };
  // Worked values: 0.0004 s is 0.4 ms and floors to 0, while 0.0015 s gives 1,500,000 ns, which is
  // 1 ms. 1e-400 underflows and reads as 0, 1e400 overflows and is refused, and 1e30 is at least
  // 2^64 and saturates. A control byte is refused before trimming, while tabs are allowed and
  // trimmed.
  const Case cases[] = {
      {"2", 2000},          {" 1.5 ", 1500},   {"0.0004", 0},       {"-0", 0},
      {"1e3", 1000000},     {".5", 500},       {"5.", 5000},        {"+2", 2000},
      {"0.0015", 1},        {"1e-400", 0},     {"-1", std::nullopt}, {"inf", std::nullopt},
      {"NaN", std::nullopt}, {"infinity", std::nullopt}, {"1e400", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"", std::nullopt}, {"1.5\x01", std::nullopt},
      {"0x10", std::nullopt}, {"1e", std::nullopt}, {"\t3\t", 3000}, {"1e30", UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(retry_after_millis(c.value), c.millis) << c.value;

  // Two retry-after headers differ only in case; the first, 1.5, wins and gives 1500.
  http_client::HttpHeaders headers{{"Content-Type", "x"}, {"Retry-After", "1.5"}, {"retry-after", "9"}};
  EXPECT_EQ(retry_after_millis(headers), 1500u);
  EXPECT_EQ(retry_after_millis(http_client::HttpHeaders{}), std::nullopt);
}

TEST(HttpStatus, AuthPhrasesAreFoundInAnyCase) {
  // Bodies are lowered before matching, and a phrase may sit anywhere in them, as in "revoked!".
  for (const char* body : {"UNAUTHENTICATED", "Unauthorized", "invalid_api_key", "Invalid Api Key", "invalid_token",
                           "bad Invalid Token", "key expired", "MISSING header", "revoked!"}) {
    EXPECT_TRUE(names_an_auth_failure(body)) << body;
  }
  // "forbidden" is no listed phrase, so a 403 saying only that stays NotEntitled.
  for (const char* body : {"", "region not supported", "forbidden"}) EXPECT_FALSE(names_an_auth_failure(body)) << body;
}

TEST(HttpStatus, TransportFailuresByKind) {
  using K = http_client::HttpErrorKind;
  struct Case {
    K kind;
    ProviderError::Kind expected;
  };
  const Case cases[] = {
      {K::timeout, ProviderError::Transient},   {K::connect, ProviderError::Transient},
      {K::send, ProviderError::Transient},      {K::receive, ProviderError::Protocol},
      {K::invalid_request, ProviderError::Protocol}, {K::other, ProviderError::Protocol},
      {K::cancelled, ProviderError::Cancelled},
  };
  for (const Case& c : cases) {
    ProviderError e = transport_error(http_client::HttpError{c.kind, "what curl said"});
    EXPECT_EQ(e.kind, c.expected);
    // A cancellation is built without the client's message, so only the other kinds are checked
    // for that text.
    if (c.expected != ProviderError::Cancelled) {
      EXPECT_EQ(e.text, "what curl said");
    }
  }
}

}  // namespace
}  // namespace vesk::wire::http
