/*
 * Range checks for the numeric settings, each giving the raw value back unchanged or a one-line
 * message naming the key, its bounds and the offending value. Checks with both bounds share one
 * template. Checks with only an upper bound write their own text, and the wrapper types can only
 * be built through their checks.
 */
#include "config-types/limits.hpp"

#include <fmt/format.h>

namespace vesk::config_types {

namespace {

// Both ends are inclusive. `unit` is appended right after `high`, so it carries its own leading
// space: check_timeout(59999) gives "subagents.timeout_millis must be between 60000 and 3600000
// milliseconds, got 59999".
template <class T>
std::expected<T, std::string> between(T value, T low, T high, std::string_view key, std::string_view unit) {
  if (value >= low && value <= high) return value;
  return std::unexpected(fmt::format("{} must be between {} and {}{}, got {}", key, low, high, unit, value));
}

}  // namespace

// The type is unsigned, so only the top bound can fail; the message is still worded as a range
// starting at 0.
std::expected<std::uint32_t, std::string> MemoryConfig::check_summary_max_bytes(std::uint32_t value) {
  constexpr std::uint32_t kMax = 65536;
  if (value <= kMax) return value;
  return std::unexpected(
      fmt::format("memory.summary_max_bytes must be between 0 and {}, got {}", kMax, value));
}

std::expected<std::uint32_t, std::string> MemoryConfig::check_entry_max_bytes(std::uint32_t value) {
  return between<std::uint32_t>(value, 1024, 1048576, "memory.entry_max_bytes", "");
}

std::expected<std::uint8_t, std::string> SubagentLimits::check_concurrent(std::uint8_t value) {
  // Widened so fmt prints numbers, not characters.
  auto r = between<unsigned>(value, 1, 16, "subagents.max_concurrent", "");
  // On success the original uint8 is returned, not the widened copy.
  if (!r) return std::unexpected(std::move(r.error()));
  return value;
}

std::expected<std::uint64_t, std::string> SubagentLimits::check_timeout(std::uint64_t value) {
  return between<std::uint64_t>(value, 60000, 3600000, "subagents.timeout_millis", " milliseconds");
}

std::expected<std::uint64_t, std::string> SubagentLimits::check_collect_timeout(std::uint64_t value) {
  return between<std::uint64_t>(value, 10000, 3600000, "subagents.collect_timeout_millis", " milliseconds");
}

std::expected<std::uint8_t, std::string> BackgroundLimits::check_concurrent(std::uint8_t value) {
  // Same widening as for subagents, with a top bound of 32.
  auto r = between<unsigned>(value, 1, 32, "background.max_concurrent", "");
  if (!r) return std::unexpected(std::move(r.error()));
  return value;
}

std::expected<std::uint64_t, std::string> BackgroundLimits::check_output_bytes(std::uint64_t value) {
  return between<std::uint64_t>(value, 4096, 8388608, "background.output_bytes", "");
}

// Zero is accepted, so no grace period at all is a valid setting.
std::expected<std::uint64_t, std::string> BackgroundLimits::check_kill_grace(std::uint64_t value) {
  constexpr std::uint64_t kMax = 30000;
  if (value <= kMax) return value;
  return std::unexpected(fmt::format("background.kill_grace_millis must be at most {}, got {}", kMax, value));
}

// The private constructor is reached only past this check, so a MaxOutputTokens from make always
// holds 256 to 200000; the default constructor gives kDefault.
std::expected<MaxOutputTokens, std::string> MaxOutputTokens::make(std::uint32_t value) {
  auto r = between<std::uint32_t>(value, 256, 200000, "max-output-tokens", "");
  if (!r) return std::unexpected(std::move(r.error()));
  return MaxOutputTokens(value);
}

// Zero seconds is accepted: only the upper bound is enforced.
std::expected<ModelCatalogTtl, std::string> ModelCatalogTtl::make(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = 604800;
  if (seconds <= kMax) return ModelCatalogTtl(seconds);
  return std::unexpected(fmt::format("model-catalog-ttl must be at most {} seconds, got {}", kMax, seconds));
}

}  // namespace vesk::config_types
