#include "core/retry.hpp"
#include "support/logging.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

namespace vesk::core {

using provider_api::ProviderError;

std::chrono::nanoseconds Backoff::wait_for(const ProviderError& error) const {
  if (error.kind == ProviderError::RateLimited && error.retry_after_millis) {
    return std::chrono::milliseconds(*error.retry_after_millis);
  }
  return next_;
}

void Backoff::grow() { next_ = std::min<std::chrono::nanoseconds>(next_ * 2, std::chrono::seconds(60)); }

bool is_passing(const ProviderError& error) {
  return error.kind == ProviderError::RateLimited || error.kind == ProviderError::Transient ||
         error.kind == ProviderError::Protocol;
}

std::string duration_text(std::chrono::nanoseconds length) {
  auto ns = length.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) {
    std::string text = fmt::format("{:.9f}", static_cast<double>(ns) / 1e9);
    while (text.back() == '0') text.pop_back();
    return text + "s";
  }
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}ns", ns);
}

bool wait_before_retry(support::Clock& clock, const support::CancelToken& cancel, std::string_view message,
                       unsigned retry, std::chrono::nanoseconds wait, const ProviderError& error) {
  support::logging::logger("vesk_core::turn")
      ->warn("{} retry={} max_retries={} delay={} error={}", message, retry, kMaxRetries, duration_text(wait),
             error.message());
  return clock.sleep_until(clock.now() + std::chrono::duration_cast<support::Clock::duration>(wait), cancel);
}

}  // namespace vesk::core
