/*
 * Table-driven test of WebSearchConfig::check(). Each case starts from the defaults and changes a
 * few members through `with`. It then expects either no error or the exact message of the first
 * broken rule.
 */
#include "config-types/web_search.hpp"

#include <gtest/gtest.h>

namespace vesk::config_types {
namespace {

TEST(WebSearchConfig, CheckNamesTheFirstBrokenRule) {
  // Applies a lambda to a default config, so each row states only what differs from the defaults.
  auto with = [](auto change) {
    WebSearchConfig c;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    WebSearchConfig config;
    const char* error;
  };
  const Case cases[] = {
      {"defaults", {}, nullptr},
      {"model while disabled", with([](auto& c) { c.model = "m"; }),
       "web_search.model is set but web_search.mode is disabled"},
      {"empty model while disabled", with([](auto& c) { c.model = ""; }),
       "web_search.model is set but web_search.mode is disabled"},
      {"domains while disabled", with([](auto& c) {
         // The model is set too, but check() tests domains first, so the domain message wins.
         c.allowed_domains = {"a.com"};
         c.model = "m";
       }),
       "web_search.allowed_domains is set but web_search.mode is disabled"},
      {"location while disabled", with([](auto& c) { c.user_location = WebSearchLocation{.city = "Oslo"}; }),
       "web_search.user_location is set but web_search.mode is disabled"},
      {"empty location while disabled", with([](auto& c) { c.user_location = WebSearchLocation{}; }),
       nullptr},
      {"path domain", with([](auto& c) {
         c.mode = WebSearchMode::live;
         // "ok.com" passes first, and the reported domain is shown trimmed.
         c.allowed_domains = {"ok.com", " example.com/docs "};
       }),
       "web_search.allowed_domains takes hostnames, not URLs or paths: example.com/docs"},
      {"blank domain", with([](auto& c) {
         c.mode = WebSearchMode::live;
         c.allowed_domains = {" "};
       }),
       "web_search.allowed_domains contains an empty entry"},
      {"space inside domain", with([](auto& c) {
         c.mode = WebSearchMode::cached;
         c.allowed_domains = {"a b"};
       }),
       "web_search.allowed_domains takes hostnames, not URLs or paths: a b"},
      {"padded domain and tab", with([](auto& c) {
         c.mode = WebSearchMode::live;
         // A tab inside a name and dots at both ends pass, because only blank entries, "/" and the
         // plain space are refused.
         c.allowed_domains = {" example.com ", "a\tb", ".x."};
       }),
       nullptr},
      {"blank model", with([](auto& c) {
         c.mode = WebSearchMode::live;
         c.model = "  ";
       }),
       "web_search.model is empty; remove it or name a model"},
      {"blank model before domains", with([](auto& c) {
         c.mode = WebSearchMode::indexed;
         // The blank model is reported before the blank domain because check() tests the model
         // rule first.
         c.model = "";
         c.allowed_domains = {""};
       }),
       "web_search.model is empty; remove it or name a model"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into any failure output.
    SCOPED_TRACE(c.name);
    auto r = c.config.check();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk::config_types
