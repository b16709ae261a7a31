/*
 * Tests Session::stream_with_reauth against a rig's scripted provider and fake clock. The calls
 * cover backoff retries, server-requested waits, waits too long to honour, cancellation during a
 * wait, credential refresh, and errors not retried. A call that waits runs on an async thread
 * while the test thread advances the fake clock; expect_wait checks that each sleep lasts exactly
 * its length.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/retry.hpp"
#include "core/test_fakes.hpp"

namespace vesk::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Answers every refresh with a fixed value and counts the refreshes. The counter is mutable
// because refresh_after_unauthorized is const.
class RefreshingAuth : public auth_api::AuthProvider {
 public:
  explicit RefreshingAuth(bool answer) : answer_(answer) {}
  std::string_view id() const override { return "test"; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return auth_api::AuthHeaders{};
  }
  bool refresh_after_unauthorized(support::CancelToken) const override {
    ++refreshes;
    return answer_;
  }
  mutable int refreshes = 0;

 private:
  bool answer_;
};

provider_api::ModelRequest request() {
  provider_api::ModelRequest r;
  r.model = "m1";
  return r;
}

// The wait in progress is exactly `length`: not over a millisecond early, over at it.
void expect_wait(support::FakeClock& clock, std::chrono::nanoseconds length) {
  // The call thread must be asleep on the clock before it advances, or the advance could come
  // before the sleep and be lost.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // For 5 s the clock moves 4.999 s, one sleeper must remain, and the last 1 ms then wakes it.
  clock.advance(std::chrono::duration_cast<support::Clock::duration>(length - 1ms));
  EXPECT_EQ(clock.sleepers(), 1u) << "woke before " << duration_text(length);
  clock.advance(1ms);
}

// Three attempts with waits of 5 s then 10 s between them. After two retries the third failure is
// returned as it is.
TEST(ModelCall, ThreeTransientFailuresWaitFiveThenTenSecondsAndFail) {
  Rig rig;
  for (int i = 0; i < 3; ++i) rig.provider->scripts.push_back(fails(ProviderError::transient("boom")));
  auto session = rig.build();
  auto opened = std::async(std::launch::async, [&] { return session->stream_with_reauth(request(), {}); });
  expect_wait(*rig.clock, 5s);
  expect_wait(*rig.clock, 10s);
  auto result = opened.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().provider->kind, ProviderError::Transient);
  EXPECT_EQ(rig.provider->requests.size(), 3u);
}

// The 2 s retry-after replaces the first backoff wait, yet the backoff still doubles, so the next
// transient failure waits 10 s rather than 5 s.
TEST(ModelCall, RetryAfterIsUsedAndTheBackoffStillGrows) {
  Rig rig;
  rig.provider->scripts.push_back(fails(ProviderError::rate_limited(2000)));
  rig.provider->scripts.push_back(fails(ProviderError::transient("boom")));
  rig.provider->scripts.push_back(text_reply("hi"));
  auto session = rig.build();
  auto opened = std::async(std::launch::async, [&] { return session->stream_with_reauth(request(), {}); });
  expect_wait(*rig.clock, 2s);
  expect_wait(*rig.clock, 10s);
  EXPECT_TRUE(opened.get());
  EXPECT_EQ(rig.provider->requests.size(), 3u);
}

// What an overloaded server (529) gives: its own text and the wait it asked for.
ProviderError overloaded(std::uint64_t retry_after_millis) {
  ProviderError error = ProviderError::transient("Overloaded");
  error.retry_after_millis = retry_after_millis;
  return error;
}

// A 60 s wait is still honoured, whether the error is rate-limited or transient.
TEST(ModelCall, AServersWaitOfUpToAMinuteIsHonouredWhateverTheKind) {
  const std::pair<ProviderError, std::chrono::nanoseconds> cases[] = {
      {ProviderError::rate_limited(60'000), 60s},
      {overloaded(3'000), 3s},
  };
  for (const auto& [error, wait] : cases) {
    Rig rig;
    rig.provider->scripts.push_back(fails(error));
    rig.provider->scripts.push_back(text_reply("hi"));
    auto session = rig.build();
    auto opened = std::async(std::launch::async, [&] { return session->stream_with_reauth(request(), {}); });
    expect_wait(*rig.clock, wait);
    // If the call has not returned after 30 real seconds, the test records a failure and moves the
    // clock 2 h, so get() cannot hang.
    if (opened.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after " << error.message();
      rig.clock->advance(std::chrono::hours(2));
    }
    EXPECT_TRUE(opened.get()) << error.message();
    EXPECT_EQ(rig.provider->requests.size(), 2u);
  }
}

// These waits are not taken: one request is made, and the message gives the remaining time and the
// clock's wall time plus the wait. 61500 ms shows as "1m 2s", so the half second is rounded up.
TEST(ModelCall, AServersWaitOverAMinuteEndsTheCallAtOnceSayingWhenToTryAgain) {
  const std::pair<ProviderError, std::string> cases[] = {
      {ProviderError::rate_limited(3'600'000),
       "rate limited (retry after 3600000ms); try again in 1h, after 2025-01-01T01:00:00+00:00"},
      {overloaded(61'500),
       "transient provider failure: Overloaded; try again in 1m 2s, after 2025-01-01T00:01:02+00:00"},
  };
  for (const auto& [error, message] : cases) {
    Rig rig;
    rig.provider->scripts.push_back(fails(error));
    rig.provider->scripts.push_back(text_reply("never"));
    auto session = rig.build();
    auto opened = std::async(std::launch::async, [&] { return session->stream_with_reauth(request(), {}); });
    if (opened.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after " << error.message();
      rig.clock->advance(std::chrono::hours(2));
    }
    auto result = opened.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(result.error().provider, error);
    EXPECT_EQ(rig.provider->requests.size(), 1u);
  }
}

TEST(ModelCall, ARetryWaitEndsAtOnceWhenTheTurnIsCancelled) {
  Rig rig;
  rig.provider->scripts.push_back(fails(ProviderError::rate_limited(30'000)));
  auto session = rig.build();
  support::CancelSource source;
  auto opened = std::async(std::launch::async, [&] { return session->stream_with_reauth(request(), source.token()); });
  // The cancel comes while the call sleeps, so it must cut the 30 s wait short without a second
  // request.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  source.cancel();
  auto result = opened.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().provider->kind, ProviderError::Cancelled);
  EXPECT_EQ(rig.provider->requests.size(), 1u);
}

TEST(ModelCall, RefusedCredentialIsRefreshedAndResentExactlyOnce) {
  struct Case {
    const char* name;
    bool refresh_answer;
    std::vector<Script> scripts;
    bool opens;
    std::size_t requests;
    int refreshes;
  };
  // Each case refreshes once and resends at most once, and whatever the resend gives is final,
  // even a transient failure. A declined refresh leaves one request and the first error.
  std::vector<Case> cases = {
      {"refresh then success", true, {fails(ProviderError::unauthorized("expired")), text_reply("ok")}, true, 2, 1},
      {"still refused after refresh",
       true,
       {fails(ProviderError::unauthorized("expired")), fails(ProviderError::unauthorized("again")),
        text_reply("never")},
       false,
       2,
       1},
      {"transient after refresh is not retried",
       true,
       {fails(ProviderError::unauthorized("expired")), fails(ProviderError::transient("x")), text_reply("never")},
       false,
       2,
       1},
      {"refresh declined", false, {fails(ProviderError::unauthorized("expired")), text_reply("never")}, false, 1, 1},
  };
  for (auto& c : cases) {
    Rig rig;
    for (auto& s : c.scripts) rig.provider->scripts.push_back(s);
    auto auth = std::make_shared<RefreshingAuth>(c.refresh_answer);
    auto session = rig.build(auth);
    auto result = session->stream_with_reauth(request(), {});
    EXPECT_EQ(result.has_value(), c.opens) << c.name;
    EXPECT_EQ(rig.provider->requests.size(), c.requests) << c.name;
    EXPECT_EQ(auth->refreshes, c.refreshes) << c.name;
    // Only a single-request failure still holds the first refusal, whose text is checked.
    if (c.requests == 1 && !result) {
      EXPECT_EQ(result.error().message(), "authentication failed: expired") << c.name;
    }
  }
}

// An invalid request is not retried, so no clock wait occurs and the call can run on the test
// thread.
TEST(ModelCall, InvalidRequestIsReturnedWithoutWaiting) {
  Rig rig;
  rig.provider->scripts.push_back(fails(ProviderError::invalid_request("bad")));
  auto session = rig.build();
  auto result = session->stream_with_reauth(request(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(rig.provider->requests.size(), 1u);
}

}  // namespace
}  // namespace vesk::core
