/*
 * Tests the RFC 3339 helpers: the exact text for chosen instants, every spelling the parser
 * accepts, formatted text parsing back to its instant, and the exact message for each refusal.
 * Instants are given as nanosecond counts and turned into time points by at_ns.
 */
#include "support/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vesk::support {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// duration_cast converts to the clock's own tick; with a tick coarser than a nanosecond, the last
// digits would be truncated toward zero.
system_clock::time_point at_ns(std::int64_t ns) {
  return system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(nanoseconds{ns})};
}

// 2026-12-12T07:43:11Z in seconds since the epoch.
constexpr std::int64_t kExampleSeconds = 1797061391;

TEST(Rfc3339, FormatsUtcWithTheShortestExactFraction) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // The cases cover each fraction width, a fraction whose trailing zeros are kept to three digits,
  // one nanosecond on each side of the epoch, and a leap day.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {kExampleSeconds * 1'000'000'000, "2026-12-12T07:43:11+00:00"},
      {kExampleSeconds * 1'000'000'000 + 123'456'000, "2026-12-12T07:43:11.123456+00:00"},
      {kExampleSeconds * 1'000'000'000 + 123'000'000, "2026-12-12T07:43:11.123+00:00"},
      {kExampleSeconds * 1'000'000'000 + 100'000'000, "2026-12-12T07:43:11.100+00:00"},
      {kExampleSeconds * 1'000'000'000 + 123'456'789, "2026-12-12T07:43:11.123456789+00:00"},
      {1'000, "1970-01-01T00:00:00.000001+00:00"},
      {1, "1970-01-01T00:00:00.000000001+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {1709164800LL * 1'000'000'000, "2024-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(at_ns(c.ns)), c.text) << c.ns;
  }
}

TEST(Rfc3339, NowHasTheWrittenShape) {
  const std::string now = now_rfc3339();
  // 25 characters is the shortest written form: 19 for the date and time plus 6 for "+00:00".
  // Index 10 is the character right after "YYYY-MM-DD".
  ASSERT_GE(now.size(), 25u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  EXPECT_TRUE(parse_rfc3339(now).has_value());
}

TEST(Rfc3339, ParsesEveryAllowedSpelling) {
  const std::int64_t base = kExampleSeconds * 1'000'000'000;
  struct Case {
    const char* text;
    std::int64_t ns;
  };
  // Most cases name the same instant, so separators, letter case and offsets are all checked
  // against one value. The leap-second text 07:42:60 means 07:43:00, which is 11 seconds before
  // base's 07:43:11.
  const Case cases[] = {
      {"2026-12-12T07:43:11+00:00", base},
      {"2026-12-12T07:43:11Z", base},
      {"2026-12-12t07:43:11z", base},
      {"2026-12-12 07:43:11Z", base},
      {"2026-12-12T07:43:11.5Z", base + 500'000'000},
      {"2026-12-12T07:43:11.123456789Z", base + 123'456'789},
      {"2026-12-12T08:43:11+01:00", base},
      {"2026-12-12T02:13:11-05:30", base},
      {"2026-12-12T07:42:60Z", base - 11'000'000'000},  // a leap second is the next minute's first
      {"1969-12-31T23:59:59.999999999Z", -1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, at_ns(c.ns)) << c.text;
  }
}

TEST(Rfc3339, FormattedTextParsesBackToTheSameTime) {
  // Includes the negative case and a fraction that formats with a trailing zero (".120"), so
  // neither the floor step nor the trimming loses information on the way back.
  for (std::int64_t ns : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'700'000'000'123'456'789},
                          std::int64_t{1'700'000'000'120'000'000}}) {
    auto parsed = parse_rfc3339(format_rfc3339(at_ns(ns)));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, at_ns(ns));
  }
}

TEST(Rfc3339, RefusesMalformedTextWithAReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Each text breaks exactly one rule, so the expected reason shows which check runs first. The
  // last two lie outside the roughly 292-year span around 1970 that the nanosecond range allows.
  const Case cases[] = {
      {"", "expected a date as YYYY-MM-DD"},
      {"2026-1-12T07:43:11Z", "expected a date as YYYY-MM-DD"},
      {"2026-12-12_07:43:11Z", "expected \"T\" between date and time"},
      {"2026-12-12T7:43:11Z", "expected a time as HH:MM:SS"},
      {"2026-12-12T07:43:11", "expected \"Z\" or an offset"},
      {"2026-12-12T07:43:11.Z", "expected digits after \".\""},
      {"2026-12-12T07:43:11.1234567890Z", "more than 9 fraction digits"},
      {"2026-12-12T07:43:11+0100", "expected an offset as +HH:MM or -HH:MM"},
      {"2026-12-12T07:43:11+24:00", "offset out of range"},
      {"2026-12-12T07:43:11Z ", "unexpected text after the offset"},
      {"2026-13-12T07:43:11Z", "month out of range"},
      {"2026-02-29T07:43:11Z", "day out of range"},
      {"2026-12-12T24:00:00Z", "time of day out of range"},
      {"2026-12-12T07:60:00Z", "time of day out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
      {"1000-01-01T00:00:00Z", "time out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // The whole message is compared, so the quoted text and the separator matter as well as the
    // reason.
    EXPECT_EQ(parsed.error().message, std::string("invalid time \"") + c.text + "\": " + c.reason);
  }
}

}  // namespace
}  // namespace vesk::support
