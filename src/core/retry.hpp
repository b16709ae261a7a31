// The waiting rule shared by opening a model stream and re-reading one that
// failed before any output: which failures pass, how long to wait (the
// server's retry-after, else a back-off of 5 s doubling up to 60 s), and the
// wait itself, which the turn's cancellation cuts short.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "provider-api/provider_error.hpp"
#include "support/cancel_token.hpp"
#include "support/clock.hpp"

namespace vesk::core {

inline constexpr std::uint8_t kMaxRetries = 2;

class Backoff {
 public:
  // The wait before the next retry after `error`.
  std::chrono::nanoseconds wait_for(const provider_api::ProviderError& error) const;
  // Doubles, up to 60 s; called after every wait, whatever its length was.
  void grow();

 private:
  std::chrono::nanoseconds next_ = std::chrono::seconds(5);
};

bool is_passing(const provider_api::ProviderError& error);

// "5s", "1.5s", "90s", "250ms".
std::string duration_text(std::chrono::nanoseconds length);

// Logs the retry warning and sleeps; false when the cancellation came first.
bool wait_before_retry(support::Clock& clock, const support::CancelToken& cancel, std::string_view message,
                       unsigned retry, std::chrono::nanoseconds wait, const provider_api::ProviderError& error);

}  // namespace vesk::core
