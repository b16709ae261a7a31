/*
 * Formats a non-negative duration in its two largest units, with tenths of a second below ten
 * seconds.
 */
#include "tui/format_duration.hpp"

#include <fmt/format.h>

namespace vesk::tui {

std::string format_duration(std::chrono::nanoseconds duration) {
  if (duration.count() < 0) duration = std::chrono::nanoseconds{0};
  const auto s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  // 4.2e9 ns gives "4.2s"; 9.96 s rounds to "10.0s".
  if (s < 10) return fmt::format("{:.1f}s", static_cast<double>(duration.count()) / 1e9);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  // 8040 s gives 2h14m; leftover seconds are dropped.
  if (s < 86400) return fmt::format("{}h{}m", s / 3600, (s / 60) % 60);
  return fmt::format("{}d{}h", s / 86400, (s / 3600) % 24);
}

}  // namespace vesk::tui
