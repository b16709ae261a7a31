/*
 * Decides how a failed model call is retried. Backoff::wait_for takes the server's retry-after
 * when the error has one, capped so it cannot overflow, and otherwise its own delay, which grow()
 * doubles from 5 s up to 60 s. is_passing picks the failure kinds that are retried at all.
 * wait_before_retry logs the attempt and sleeps until the wait ends or the cancel token fires.
 * too_long_to_wait instead ends the call with an error that names, to the second, when to try
 * again.
 */
#include "core/retry.hpp"
#include "core/log_targets.hpp"
#include "support/logging.hpp"
#include "support/rfc3339.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

namespace vesk::core {

using provider_api::ProviderError;

namespace {

// A retry-after beyond any sensible span is held at a century, so that the
// durations and times made from it cannot overflow.
constexpr std::uint64_t kLongestWaitMillis = std::uint64_t{100} * 365 * 24 * 3600 * 1000;

// "1h", "1m 2s", "25h 1m 1s".
std::string span_text(std::chrono::seconds span) {
  // Splits the span into whole hours, minutes and seconds and skips zero parts: 3661 s gives "1h
  // 1m 1s" and 3600 s gives "1h".
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(span);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(span - hours);
  const auto seconds = span - hours - minutes;
  std::string text;
  const auto add = [&](long long count, char unit) {
    if (count == 0) return;
    if (!text.empty()) text.push_back(' ');
    text += fmt::format("{}{}", count, unit);
  };
  add(hours.count(), 'h');
  add(minutes.count(), 'm');
  add(seconds.count(), 's');
  // A zero span leaves the text empty, so it is written as "0s".
  return text.empty() ? std::string("0s") : text;
}

}  // namespace

std::chrono::nanoseconds Backoff::wait_for(const ProviderError& error) const {
  if (error.retry_after_millis) {
    // A retry-after always wins over the back-off, and grow() is not consulted.
    return std::chrono::milliseconds(std::min(*error.retry_after_millis, kLongestWaitMillis));
  }
  return next_;
}

// 5 s grows to 10, 20, 40, then 60 s, where it stays.
void Backoff::grow() { next_ = std::min<std::chrono::nanoseconds>(next_ * 2, std::chrono::seconds(60)); }

bool is_passing(const ProviderError& error) {
  return error.kind == ProviderError::RateLimited || error.kind == ProviderError::Transient ||
         error.kind == ProviderError::Protocol;
}

std::string duration_text(std::chrono::nanoseconds length) {
  auto ns = length.count();
  // 5e9 ns gives "5s". 1.5e9 ns is formatted "1.500000000", and trimming the trailing zeros gives
  // "1.5s".
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) {
    std::string text = fmt::format("{:.9f}", static_cast<double>(ns) / 1e9);
    while (text.back() == '0') text.pop_back();
    return text + "s";
  }
  // Under a second, 250e6 ns gives "250ms" and anything finer is shown in ns.
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}ns", ns);
}

CoreError too_long_to_wait(const ProviderError& error, std::chrono::nanoseconds wait,
                           support::Clock::wall_time_point now) {
  // Both the span and the wall time are rounded up, so the stated time is never earlier than the
  // real end of the wait.
  const auto span = std::chrono::ceil<std::chrono::seconds>(wait);
  const auto after = std::chrono::time_point_cast<support::Clock::wall_time_point::duration>(
      std::chrono::ceil<std::chrono::seconds>(now + wait));
  CoreError out = CoreError::from_provider(error);
  out.text += fmt::format("; try again in {}, after {}", span_text(span), support::format_rfc3339(after));
  return out;
}

bool wait_before_retry(support::Clock& clock, const support::CancelToken& cancel, std::string_view message,
                       unsigned retry, std::chrono::nanoseconds wait, const ProviderError& error) {
  support::logging::logger(log_target::kTurn)
      ->warn("{} retry={} max_retries={} delay={} error={}", message, retry, kMaxRetries, duration_text(wait),
             error.message());
  // The deadline is set on the clock's own time scale, so the wait is converted to that clock's
  // duration first.
  return clock.sleep_until(clock.now() + std::chrono::duration_cast<support::Clock::duration>(wait), cancel);
}

}  // namespace vesk::core
