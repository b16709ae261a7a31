/*
 * Drives the Schedules handle with a FakeClock, so every instant the handle reads is one the test
 * set. The tests check four things: accepted loops show as running tasks of kind "loop"; owns is a
 * case-sensitive prefix test while lookups go through parse_id; take_output gives the scheduler's
 * report and resets its count; and kill and clear remove loops while ids keep counting. A last
 * test runs adds from four threads and checks that the count limit holds.
 */
#include "schedule/handle.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace vesk::schedule {
namespace {

using namespace std::chrono_literals;

struct HandleRig {
  std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
  std::shared_ptr<Schedules> schedules = std::make_shared<Schedules>(clock);

  // Folds both outcomes into one string, a refusal as "refused: " plus its text, so each
  // expectation is a single string comparison.
  std::string add(Seconds interval, std::string prompt, bool by_agent = true, bool fire_now = false) {
    auto got = schedules->add(interval, std::move(prompt), by_agent, fire_now);
    if (auto* refused = std::get_if<Refusal>(&got)) return "refused: " + refused->text;
    return std::get<std::string>(got);
  }
};

TEST(Schedules, LoopsShowAsRunningTasksOfKindLoop) {
  HandleRig rig;
  EXPECT_TRUE(rig.schedules->is_empty());
  EXPECT_TRUE(rig.schedules->snapshots().empty());
  EXPECT_EQ(rig.add(300, "check the build"), "loop_1");
  // The refused add takes no id, so the next accepted one is still loop_2.
  EXPECT_EQ(rig.add(30, "too soon"), "refused: interval must be at least 60s");
  EXPECT_EQ(rig.add(7200, "read the log", false, true), "loop_2");
  EXPECT_FALSE(rig.schedules->is_empty());

  const auto running = tasks::TaskState::running();
  // Descriptions go through format_interval: 300 becomes 5m and 7200 becomes 2h.
  EXPECT_EQ(rig.schedules->snapshots(),
            (std::vector<tasks::TaskSnapshot>{{"loop_1", "loop", "every 5m · check the build", running},
                                              {"loop_2", "loop", "every 2h · read the log", running}}));
  // Any spelling parse_id takes names the loop; the snapshot says loop_2.
  for (std::string_view id : {"loop_2", " 2 ", "loop_002", "+2"}) {
    auto one = rig.schedules->snapshot(id);
    ASSERT_TRUE(one) << id;
    EXPECT_EQ(one->id, "loop_2") << id;
  }
  // "loopy" and "loop2" fail in parse_id because "loop" is not followed by an underscore, and
  // loop_3 was never created.
  for (std::string_view id : {"loopy", "loop_3", "loop2", "cmd_1"}) EXPECT_FALSE(rig.schedules->snapshot(id)) << id;
}

TEST(Schedules, OwnsEveryIdThatBeginsWithLoop) {
  HandleRig rig;
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"loop_1", true}, {"loopy", true}, {"loop", true},     {"loo", false},
      {" loop_1", false}, {"Loop_1", false}, {"cmd_1", false}, {"", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(rig.schedules->owns(id), want) << id;
}

TEST(Schedules, OutputIsTheReportAndKillStopsForGood) {
  HandleRig rig;
  ASSERT_EQ(rig.add(300, "p"), "loop_1");
  // The loop is due 300s after the add, so after 100s its report says 200s remain.
  rig.clock->advance(100s);
  EXPECT_EQ(rig.schedules->take_output("loop_1"), (tasks::TakenOutput{"has not fired yet; next in 200s", 0}));
  rig.clock->advance(200s);
  {
    auto locked = rig.schedules->lock();
    // At exactly 300s, next_due <= now holds, so the loop fires and is moved to 600s, one interval
    // after now.
    ASSERT_TRUE(locked->take_due(rig.clock->now()));
  }
  EXPECT_EQ(rig.schedules->take_output("1")->text, "fired once since the last read; next in 300s");
  // The previous read set the count back to zero.
  EXPECT_EQ(rig.schedules->take_output("loop_1")->text, "has not fired yet; next in 300s");
  EXPECT_FALSE(rig.schedules->take_output("loop_9"));
  // owns accepts "loopy" by prefix, but parse_id rejects it, so kill finds nothing.
  EXPECT_FALSE(rig.schedules->kill("loopy"));
  EXPECT_TRUE(rig.schedules->kill("loop_1"));
  EXPECT_FALSE(rig.schedules->kill("loop_1"));
  EXPECT_FALSE(rig.schedules->snapshot("loop_1"));
  EXPECT_FALSE(rig.schedules->take_output("loop_1"));
  EXPECT_TRUE(rig.schedules->is_empty());
}

TEST(Schedules, ClearKeepsCountingIds) {
  HandleRig rig;
  ASSERT_EQ(rig.add(60, "a"), "loop_1");
  ASSERT_EQ(rig.add(60, "b"), "loop_2");
  rig.schedules->clear();
  EXPECT_TRUE(rig.schedules->is_empty());
  // clear empties the list but leaves the counter, so the third accepted add is loop_3.
  EXPECT_EQ(rig.add(60, "c"), "loop_3");
}

TEST(Schedules, ConcurrentAddsStopAtTheLimitWithDistinctIds) {
  HandleRig rig;
  std::vector<std::vector<std::string>> got(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        // There are 4 threads with 20 adds each, so 80 attempts are made against kMaxLoops (50).
        // The tests expect exactly 50 distinct ids and 30 refusals, which needs the count check
        // and the append to happen under one lock.
        for (int i = 0; i < 20; ++i) got[t].push_back(rig.add(60, "p"));
      });
    }
  }
  std::set<std::string> ids;
  std::size_t refused = 0;
  for (const auto& list : got) {
    for (const auto& one : list) {
      if (one.starts_with("refused: ")) {
        EXPECT_EQ(one, "refused: 50 loops are already running — stop one first");
        ++refused;
      } else {
        EXPECT_TRUE(ids.insert(one).second) << one;
      }
    }
  }
  EXPECT_EQ(ids.size(), kMaxLoops);
  EXPECT_EQ(refused, 80 - kMaxLoops);
  EXPECT_EQ(rig.schedules->snapshots().size(), kMaxLoops);
}

}  // namespace
}  // namespace vesk::schedule
