/*
 * Tests the scheduler's text helpers and the Scheduler record directly. Every call receives an
 * explicit instant based on kT0, so ordering, rescheduling, expiry and overflow cases are exact to
 * the nanosecond. Table tests cover parsing and formatting. The Scheduler tests trace ids,
 * refusals, tie-breaking, catch-up, lifetime and the clamping of huge intervals.
 */
#include "schedule/scheduler.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::schedule {
namespace {

using namespace std::chrono_literals;

// A fixed start well inside the clock's range; the scheduler never reads a clock.
const Instant kT0 = Instant{} + 1000h;

// Always passes by_agent false. On a refusal it records a failure and returns 0, which is never a
// real id because ids start at 1.
std::uint32_t added(Scheduler& s, Seconds interval, std::string prompt, bool fire_now, Instant now) {
  auto got = s.add(interval, std::move(prompt), false, fire_now, now);
  EXPECT_TRUE(std::holds_alternative<std::uint32_t>(got)) << std::get<Refusal>(got).text;
  return std::holds_alternative<std::uint32_t>(got) ? std::get<std::uint32_t>(got) : 0;
}

std::vector<std::uint32_t> ids(const Scheduler& s) {
  std::vector<std::uint32_t> out;
  for (const auto& task : s.tasks()) out.push_back(task.id);
  return out;
}

TEST(ScheduleText, IntervalsParseOrGiveNothing) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // "0s" parses to 0 because the minimum is enforced by add, not by parsing. kMax fits exactly,
  // one more overflows in parse_number, and the full-width "５" is rejected because its bytes are
  // not '0' to '9'.
  const std::vector<std::pair<std::string, std::optional<Seconds>>> cases = {
      {"90s", 90},
      {" 5m\t", 300},
      {"+5m", 300},
      {"007m", 420},
      {"2h", 7200},
      {"1d", 86400},
      {"0s", 0},
      {"\u30005m\u3000", 300},  // ideographic spaces are white space too
      {"18446744073709551615s", kMax},
      {"18446744073709551616s", std::nullopt},
      {"307445734561825861m", std::nullopt},  // the product passes 64 bits
      {"5M", std::nullopt},
      {"5 m", std::nullopt},
      {"m", std::nullopt},
      {"5", std::nullopt},
      {"+m", std::nullopt},
      {"-5m", std::nullopt},
      {"1.5h", std::nullopt},
      {"5ms", std::nullopt},
      {"5é", std::nullopt},
      {"５m", std::nullopt},  // a full-width digit is not a decimal digit here
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_interval(text), want) << text;
}

TEST(ScheduleText, IntervalsFormatInTheLargestEvenUnit) {
  // 3660 is not a whole number of hours and becomes 61m; 90000 is not a whole number of days and
  // becomes 25h.
  const std::vector<std::pair<Seconds, std::string>> cases = {
      {0, "0s"},   {59, "59s"},      {60, "1m"},       {90, "90s"},     {3660, "61m"},
      {5400, "90m"}, {7200, "2h"},   {86400, "1d"},    {90000, "25h"},  {172800, "2d"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(format_interval(seconds), want) << seconds;
}

TEST(ScheduleText, LoopIdsParseInEitherForm) {
  // 4294967295 is the uint32_t maximum and is accepted; one more passes parse_number's bound.
  // "loop_" leaves no digits and "7x" has a non-digit.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"loop_7", 7},          {" 7 ", 7},           {"loop_007", 7},       {"+7", 7},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"loop_", std::nullopt},
      {"loop7", std::nullopt}, {"loop", std::nullopt}, {"LOOP_7", std::nullopt}, {"loop_ 7", std::nullopt},
      {"loop_-1", std::nullopt}, {"", std::nullopt},  {"+", std::nullopt},   {"7x", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_id(text), want) << text;
  EXPECT_EQ(id_text(12), "loop_12");
}

TEST(Scheduler, RefusalsComeInOrderAndUseNoId) {
  Scheduler s;
  auto refusal = [&](Seconds interval, std::string prompt) {
    auto got = s.add(interval, std::move(prompt), true, false, kT0);
    return std::holds_alternative<Refusal>(got) ? std::get<Refusal>(got).text : std::string("accepted");
  };
  // The interval is checked first, so the empty prompt is never reached.
  EXPECT_EQ(refusal(59, ""), "interval must be at least 60s");
  EXPECT_EQ(refusal(0, "ping"), "interval must be at least 60s");
  // Whitespace alone is refused after trimming, yet the next accepted prompt is stored untrimmed.
  EXPECT_EQ(refusal(60, " \t\n"), "a loop needs a prompt");
  EXPECT_EQ(added(s, 60, "  ping ", false, kT0), 1u);
  EXPECT_EQ(s.tasks()[0].prompt, "  ping ");  // sent as written
  EXPECT_EQ(s.tasks()[0].description(), "every 1m ·   ping ");
  // Fills the list to kMaxLoops with ids 2 through 50.
  for (std::uint32_t i = 2; i <= kMaxLoops; ++i) added(s, 60, "p", false, kT0);
  // At the limit the count check comes before the prompt check, so an empty prompt still gets the
  // count message.
  EXPECT_EQ(refusal(60, ""), "50 loops are already running — stop one first");
  EXPECT_EQ(refusal(59, "p"), "interval must be at least 60s");
  ASSERT_TRUE(s.remove(50));
  // Removing loop 50 frees a slot but not the id; the counter continues at 51.
  EXPECT_EQ(added(s, 60, "p", false, kT0), 51u);
}

TEST(Scheduler, IdsNeverComeBack) {
  Scheduler s;
  for (int i = 0; i < 3; ++i) added(s, 60, "p", false, kT0);
  EXPECT_TRUE(s.remove(2));
  EXPECT_FALSE(s.remove(2));
  EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(added(s, 60, "p", false, kT0), 4u);
  s.clear();
  EXPECT_TRUE(s.tasks().empty());
  // clear leaves the counter, so the id after 4 is 5.
  EXPECT_EQ(added(s, 60, "p", false, kT0), 5u);
}

TEST(Scheduler, TheEarliestDueLoopFiresFirstAndTiesGoToTheOlder) {
  Scheduler s;
  const auto a = added(s, 600, "a", false, kT0);         // due at +600s
  const auto b = added(s, 60, "b", true, kT0 + 30s);     // due at +30s
  const auto c = added(s, 120, "c", false, kT0 - 90s);   // due at +30s too, added after b
  // The earliest due time is kT0 + 30s, so one second before it nothing fires.
  EXPECT_EQ(s.take_due(kT0 + 29s), std::nullopt);
  // b and c are both due at kT0 + 30s. b was added first, and only a strictly earlier due time
  // replaces the chosen loop, so b fires before c. a is due at +600s and fires last.
  EXPECT_EQ(s.take_due(kT0 + 700s), (Fired{b, "b"}));
  EXPECT_EQ(s.take_due(kT0 + 700s), (Fired{c, "c"}));
  EXPECT_EQ(s.take_due(kT0 + 700s), (Fired{a, "a"}));
  // Each was rescheduled from the moment it was taken.
  EXPECT_EQ(s.take_due(kT0 + 700s), std::nullopt);
  // Each loop was taken at +700s: b with 60s gives 760, c with 120s gives 820, and a with 600s
  // gives 1300.
  EXPECT_EQ(s.find(b)->next_due, kT0 + 760s);
  EXPECT_EQ(s.find(c)->next_due, kT0 + 820s);
  EXPECT_EQ(s.find(a)->next_due, kT0 + 1300s);
}

TEST(Scheduler, ALongSleepGivesOneFiringNotACatchUp) {
  Scheduler s;
  const auto id = added(s, 300, "check", false, kT0);
  const Instant woke = kT0 + 300s + 10min;  // due ten minutes ago
  EXPECT_EQ(s.take_due(woke), (Fired{id, "check"}));
  EXPECT_EQ(s.take_due(woke), std::nullopt);
  // The next due time is woke + 300s, so one second short of it nothing fires.
  EXPECT_EQ(s.take_due(woke + 299s), std::nullopt);
  EXPECT_EQ(s.find(id)->next_due, woke + 300s);
  // Only one firing was counted, and the remaining time is measured from woke.
  EXPECT_EQ(s.take_report(id, woke), "fired once since the last read; next in 300s");
}

TEST(Scheduler, LoopsExpireAWeekAfterCreationWhateverTheyDid) {
  Scheduler s;
  const auto old = added(s, 60, "old", true, kT0);
  const auto young = added(s, 60, "young", true, kT0 + 1s);
  // Exactly kLifetime after old was created.
  const Instant edge = kT0 + std::chrono::seconds(kLifetime);
  // Firing does not extend a loop's lifetime.
  ASSERT_TRUE(s.take_due(edge - 60s));  // fired a minute before its end
  EXPECT_TRUE(s.expire(edge - 1s).empty());
  EXPECT_TRUE(s.expire(kT0 - 1h).empty());  // an instant before creation is no age
  // At edge, old is exactly 604800s old, which meets kLifetime. young is one second short and
  // stays.
  EXPECT_EQ(s.expire(edge), std::vector<std::uint32_t>{old});
  EXPECT_EQ(ids(s), std::vector<std::uint32_t>{young});
  EXPECT_EQ(s.expire(edge + 1s), std::vector<std::uint32_t>{young});
  EXPECT_TRUE(s.tasks().empty());
}

TEST(Scheduler, AHugeIntervalNeverWrapsIntoAnEarlyDueTime) {
  constexpr Seconds kHuge = std::numeric_limits<Seconds>::max();
  // Near the clock's end even a short interval cannot be added to the instant.
  const Instant late = Instant::max() - 10s;
  struct Case {
    const char* name;
    Seconds interval;
    Instant now;
  };
  // Both the 2^64 - 1 and 2^63 second cases exceed the headroom from kT0. The third case overflows
  // because late leaves only ten seconds.
  for (const auto& c : {Case{"2^64-1 seconds", kHuge, kT0}, Case{"2^63 seconds", Seconds{1} << 63, kT0},
                        Case{"an hour, ten seconds before the clock ends", 3600, late}}) {
    Scheduler s;
    // With fire_now the loop is due at c.now, so take_due fires it and the reschedule goes through
    // saturating_add.
    const auto id = added(s, c.interval, "p", true, c.now);
    EXPECT_TRUE(s.take_due(c.now)) << c.name;
    EXPECT_EQ(s.find(id)->next_due, Instant::max()) << c.name;
    // Every later wake-up finds nothing due.
    for (auto later : {c.now, c.now + 1s, late}) EXPECT_EQ(s.take_due(later), std::nullopt) << c.name;
    Scheduler waiting;
    added(waiting, c.interval, "p", false, c.now);
    // Without fire_now, add itself clamps the first due time to Instant::max.
    EXPECT_EQ(waiting.tasks()[0].next_due, Instant::max()) << c.name;
    EXPECT_EQ(waiting.take_due(c.now + 1s), std::nullopt) << c.name;
  }
  EXPECT_EQ(saturating_add(kT0, 60), kT0 + 60s);
  // The gap from kT0 to Instant::max is close to the whole signed range; the unsigned subtraction
  // still gives the exact number of whole seconds.
  EXPECT_EQ(seconds_until(kT0, Instant::max()), static_cast<Seconds>((Instant::max() - kT0) / 1s));
}

TEST(Scheduler, ReportsCountFiringsAndReadingResetsThem) {
  Scheduler s;
  const auto id = added(s, 60, "p", false, kT0);
  // At exactly the due time nothing has been taken yet, so the count is zero and 0s remain.
  EXPECT_EQ(s.take_report(id, kT0 + 60s), "has not fired yet; next in 0s");  // due, not taken yet
  EXPECT_EQ(s.take_report(id, kT0 + 1500ms), "has not fired yet; next in 58s");
  // The loop fires at +60, +120 and +180s, and each firing moves it to now + 60s. The last due
  // time is +240s, so a report at +200s says 40s.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s.take_due(kT0 + i * 60s));
  EXPECT_EQ(s.take_report(id, kT0 + 200s), "fired 3 times since the last read; next in 40s");
  EXPECT_EQ(s.take_report(id, kT0 + 200s), "has not fired yet; next in 40s");
  // An unknown id gives no report.
  EXPECT_EQ(s.take_report(99, kT0), std::nullopt);
}

}  // namespace
}  // namespace vesk::schedule
