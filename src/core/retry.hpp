// The waiting rule shared by opening a model stream and re-reading one that
// failed before any output: which failures pass, how long to wait (the
// server's retry-after, else a back-off of 5 s doubling up to 60 s), and the
// wait itself, which the turn's cancellation cuts short. A server that asks
// for more than a minute is not waited for: the call ends at once with its
// error and the time it named.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/core_error.hpp"
#include "provider-api/provider_error.hpp"
#include "support/cancel_token.hpp"
#include "support/clock.hpp"

namespace vesk::core {

inline constexpr std::uint8_t kMaxRetries = 2;
// The longest wait before one retry. An unattended run would otherwise sit
// silent for as long as a server cares to ask (an hour is common).
inline constexpr std::chrono::seconds kMaxRetryWait{60};

class Backoff {
 public:
  // The wait before the next retry after `error`: the server's retry-after
  // when the error carries one (a 429, or a 529), else the back-off.
  std::chrono::nanoseconds wait_for(const provider_api::ProviderError& error) const;
  // Doubles, up to 60 s; called after every wait, whatever its length was.
  void grow();

 private:
  std::chrono::nanoseconds next_ = std::chrono::seconds(5);
};

bool is_passing(const provider_api::ProviderError& error);

// "5s", "1.5s", "90s", "250ms".
std::string duration_text(std::chrono::nanoseconds length);

// The error that ends a call whose server asked to wait `wait` (more than
// kMaxRetryWait): the server's error, then "; try again in 1h, after
// 2025-01-01T01:00:00+00:00", rounded up to the second.
CoreError too_long_to_wait(const provider_api::ProviderError& error, std::chrono::nanoseconds wait,
                           support::Clock::wall_time_point now);

// Logs the retry warning and sleeps; false when the cancellation came first.
bool wait_before_retry(support::Clock& clock, const support::CancelToken& cancel, std::string_view message,
                       unsigned retry, std::chrono::nanoseconds wait, const provider_api::ProviderError& error);

}  // namespace vesk::core
