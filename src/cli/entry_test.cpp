/*
 * Tests how vesk_home picks the log home from an environment built by env_of: a non-empty, valid
 * VESK_HOME wins (a relative one against the current directory), an empty or invalid one falls
 * back to HOME/.vesk, and with HOME empty the user database still yields a ".vesk" directory.
 */
#include "cli/entry.hpp"

#include <map>

#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

// A lookup over a fixed map; a name absent from the map reads as unset rather than empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(VeskHome, ChosenFromTheEnvironment) {
  const auto cwd = std::filesystem::current_path();
  const std::vector<std::pair<std::map<std::string, std::string>, std::filesystem::path>> cases = {
      {{{"VESK_HOME", "/srv/vesk"}, {"HOME", "/home/u"}}, "/srv/vesk"},
      {{{"VESK_HOME", "rel"}, {"HOME", "/home/u"}}, cwd / "rel"},
      {{{"VESK_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.vesk"},
      {{{"VESK_HOME", "/bad\xff"}, {"HOME", "/home/u"}}, "/home/u/.vesk"},
      {{{"HOME", "/home/u"}}, "/home/u/.vesk"},
  };
  for (const auto& [vars, expected] : cases) EXPECT_EQ(vesk_home(env_of(vars)), expected);
}

TEST(VeskHome, WithoutHomeTheUserDatabaseAnswers) {
  auto home = vesk_home(env_of({{"HOME", ""}}));
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->filename(), ".vesk");
}

}  // namespace
}  // namespace vesk::cli
