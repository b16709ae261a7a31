/*
 * Checks that the early text serves only the first take, and only for the starting directories
 * before the freshness window ends; a counting source shows whether a result was reused or newly
 * computed.
 */
#include "workspace/early_environment.hpp"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace vesk::workspace {
namespace {

using namespace std::chrono_literals;

paths::AbsPath abs(const char* path) { return *paths::AbsPath::from_bytes(path); }

TEST(EarlyEnvironment, TheEarlyTextServesOnceForTheSameDirectoriesWhileFresh) {
  struct Case {
    const char* what;
    const char* cwd;         // asked for, the root staying the same
    support::Clock::duration after;  // since the start
    std::string first;       // the first take
  };
  // The source numbers its calls and the early run is call 1, so a recomputed first take reads 2;
  // at 2s now() equals stale_at_, which take's strict less-than treats as stale.
  const Case cases[] = {
      {"in time", "/w/sub", 1s, "1 /w/sub"},
      {"too late", "/w/sub", 2s, "2 /w/sub"},
      {"another directory", "/w/other", 0s, "2 /w/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<support::FakeClock>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    EnvironmentSource source = [calls](const paths::AbsPath&, const paths::AbsPath& cwd) {
      return std::to_string(++*calls) + " " + cwd.str();
    };
    EarlyEnvironment early(abs("/w"), abs("/w/sub"), clock, 2s, source);
    clock->advance(c.after);
    EXPECT_EQ(early.take(abs("/w"), abs(c.cwd)), c.first);
    // Later prompts always look afresh.
    const int before = calls->load();
    EXPECT_EQ(early.take(abs("/w"), abs("/w/sub")), std::to_string(before + 1) + " /w/sub");
  }
}

}  // namespace
}  // namespace vesk::workspace
