/*
 * Tests home_dir with injected lookups, so neither the real environment nor the user database
 * decides the table cases, then checks the real account's entry once.
 */
#include "support/environment.hpp"

#include <gtest/gtest.h>

namespace vesk::support {
namespace {

TEST(HomeDir, HomeWhenSetAndNotEmptyElseTheAccount) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> account;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/home/me", "/home/acct", "/home/me"},
      {"rel", "/home/acct", "rel"},  // as found; callers judge it
      {"", "/home/acct", "/home/acct"},
      {std::nullopt, "/home/acct", "/home/acct"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    int account_asked = 0;
    // Only HOME is answered and any other name reads as unset, so home_dir must ask for HOME to
    // get the case's value.
    auto env = [&](const char* name) { return std::string(name) == "HOME" ? c.home : std::nullopt; };
    auto account = [&] {
      ++account_asked;
      return c.account;
    };
    EXPECT_EQ(home_dir(env, account), c.expected) << c.home.value_or("<unset>");
    // The user database is only a fallback.
    EXPECT_EQ(account_asked, c.home && !c.home->empty() ? 0 : 1) << c.home.value_or("<unset>");
  }
}

TEST(HomeDir, TheAccountsEntryIsAnAbsolutePath) {
  const auto home = account_home_dir();
  // Skipped rather than failed, since account_home_dir gives none when the account has no entry.
  if (!home) GTEST_SKIP() << "this account has no entry in the user database";
  EXPECT_TRUE(home->starts_with('/')) << *home;
}

}  // namespace
}  // namespace vesk::support
