/*
 * A table-driven test that runs every range check at and just past its bounds, then confirms the
 * default values. widen gives each check one signature taking and returning uint64, so checks on
 * uint8, uint32 and uint64, and the two wrapper factories, can share a single case list.
 */
#include "config-types/limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vesk::config_types {
namespace {

struct RangeCase {
  const char* name;
  std::function<std::expected<std::uint64_t, std::string>(std::uint64_t)> check;
  std::uint64_t value;
  // When this is null, the case expects success, and the result must equal the input value
  // exactly.
  const char* error;  // nullptr: accepted unchanged
};

// T is the check's own parameter type. The uint64 is narrowed to T before the call, and every
// table value fits its T; the largest, 1048577, is given to a uint32 check.
template <class T, class F>
std::function<std::expected<std::uint64_t, std::string>(std::uint64_t)> widen(F f) {
  return [f](std::uint64_t v) -> std::expected<std::uint64_t, std::string> {
    auto r = f(static_cast<T>(v));
    if (!r) return std::unexpected(r.error());
    // The wrapper types are unwrapped through their getters, and plain integers are widened back.
    // Choosing with if constexpr lets one lambda serve both kinds of check.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*r)>, MaxOutputTokens>) {
      return r->get();
    } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*r)>, ModelCatalogTtl>) {
      return r->seconds();
    } else {
      return static_cast<std::uint64_t>(*r);
    }
  };
}

TEST(Limits, RangeChecksAcceptTheirBoundsAndNameTheRest) {
  // All of these are static members, so their addresses are plain function pointers that widen can
  // copy.
  const auto summary = widen<std::uint32_t>(&MemoryConfig::check_summary_max_bytes);
  const auto entry = widen<std::uint32_t>(&MemoryConfig::check_entry_max_bytes);
  const auto sub_conc = widen<std::uint8_t>(&SubagentLimits::check_concurrent);
  const auto sub_timeout = widen<std::uint64_t>(&SubagentLimits::check_timeout);
  const auto sub_collect = widen<std::uint64_t>(&SubagentLimits::check_collect_timeout);
  const auto bg_conc = widen<std::uint8_t>(&BackgroundLimits::check_concurrent);
  const auto bg_output = widen<std::uint64_t>(&BackgroundLimits::check_output_bytes);
  const auto bg_grace = widen<std::uint64_t>(&BackgroundLimits::check_kill_grace);
  const auto tokens = widen<std::uint32_t>(&MaxOutputTokens::make);
  const auto ttl = widen<std::uint64_t>(&ModelCatalogTtl::make);

  // Each limit appears with its accepted bound, its first rejected value, or both, and each
  // rejection spells out the full message text.
  const RangeCase cases[] = {
      {"summary 0", summary, 0, nullptr},
      {"summary max", summary, 65536, nullptr},
      {"summary over", summary, 65537, "memory.summary_max_bytes must be between 0 and 65536, got 65537"},
      {"entry under", entry, 1023, "memory.entry_max_bytes must be between 1024 and 1048576, got 1023"},
      {"entry low", entry, 1024, nullptr},
      {"entry high", entry, 1048576, nullptr},
      {"entry over", entry, 1048577, "memory.entry_max_bytes must be between 1024 and 1048576, got 1048577"},
      {"subagents 0", sub_conc, 0, "subagents.max_concurrent must be between 1 and 16, got 0"},
      {"subagents 1", sub_conc, 1, nullptr},
      {"subagents 16", sub_conc, 16, nullptr},
      {"subagents 17", sub_conc, 17, "subagents.max_concurrent must be between 1 and 16, got 17"},
      {"timeout under", sub_timeout, 59999,
       "subagents.timeout_millis must be between 60000 and 3600000 milliseconds, got 59999"},
      {"timeout over", sub_timeout, 3600001,
       "subagents.timeout_millis must be between 60000 and 3600000 milliseconds, got 3600001"},
      {"collect low", sub_collect, 10000, nullptr},
      {"collect over", sub_collect, 3600001,
       "subagents.collect_timeout_millis must be between 10000 and 3600000 milliseconds, got 3600001"},
      {"background 32", bg_conc, 32, nullptr},
      {"background 33", bg_conc, 33, "background.max_concurrent must be between 1 and 32, got 33"},
      {"output under", bg_output, 4095, "background.output_bytes must be between 4096 and 8388608, got 4095"},
      {"grace 0", bg_grace, 0, nullptr},
      {"grace over", bg_grace, 30001, "background.kill_grace_millis must be at most 30000, got 30001"},
      {"tokens under", tokens, 255, "max-output-tokens must be between 256 and 200000, got 255"},
      {"tokens low", tokens, 256, nullptr},
      {"ttl 0", ttl, 0, nullptr},
      {"ttl over", ttl, 604801, "model-catalog-ttl must be at most 604800 seconds, got 604801"},
  };
  for (const auto& c : cases) {
    // Names the case in any failure, since every case runs in this one loop.
    SCOPED_TRACE(c.name);
    auto r = c.check(c.value);
    if (c.error == nullptr) {
      // ASSERT here keeps *r from being read when the check failed.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Limits, DefaultsAreTheDocumentedOnes) {
  EXPECT_EQ(MaxOutputTokens().get(), 8192u);
  EXPECT_EQ(ModelCatalogTtl().seconds(), 21600u);
  EXPECT_EQ(MemoryConfig().summary_max_bytes, 8192u);
  EXPECT_EQ(MemoryConfig().entry_max_bytes, 32768u);
  // Aggregate order is max_concurrent, timeout_millis, collect_timeout_millis, so the comparison
  // pins all three defaults in one line.
  EXPECT_EQ((SubagentLimits{}), (SubagentLimits{3, 600000, 600000}));
  // For the background limits the order is max_concurrent, output_bytes, kill_grace_millis.
  EXPECT_EQ((BackgroundLimits{}), (BackgroundLimits{8, 262144, 2000}));
}

}  // namespace
}  // namespace vesk::config_types
