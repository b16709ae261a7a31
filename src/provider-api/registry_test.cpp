/*
 * Checks that ProviderRegistry keeps the first provider of a route, looks routes up exactly and
 * walks them in byte order, plus the ModelProvider defaults and the Ambiguous message.
 */
#include "provider-api/registry.hpp"

#include <gtest/gtest.h>

namespace vesk::provider_api {
namespace {

// A provider with only a route and a display name; it never streams, always failing with
// Cancelled, and lists no models.
class FakeProvider final : public ModelProvider {
 public:
  FakeProvider(std::string route, std::string name) {
    info_.route = std::move(route);
    info_.display_name = std::move(name);
  }
  const ProviderInfo& info() const override { return info_; }
  std::expected<ChunkStreamPtr, ProviderError> stream(ModelRequest, support::CancelToken) override {
    return std::unexpected(ProviderError::cancelled());
  }
  std::expected<std::vector<ModelInfo>, ProviderError> list_models(support::CancelToken) override { return {}; }

 private:
  ProviderInfo info_;
};

TEST(ProviderRegistry, SecondRegistrationOfARouteFailsAndTheFirstStays) {
  ProviderRegistry registry;
  ASSERT_TRUE(registry.register_provider(std::make_shared<FakeProvider>("zozi", "first")));
  auto again = registry.register_provider(std::make_shared<FakeProvider>("zozi", "second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (RouteError{RouteError::Duplicate, "zozi"}));
  EXPECT_EQ(again.error().message(), "route `zozi` is already registered");
  auto got = registry.get("zozi");
  ASSERT_TRUE(got);
  // The display name tells the two providers apart, showing the second registration changed
  // nothing.
  EXPECT_EQ((*got)->info().display_name, "first");
}

TEST(ProviderRegistry, LookupIsExactAndCaseSensitive) {
  ProviderRegistry registry;
  ASSERT_TRUE(registry.register_provider(std::make_shared<FakeProvider>("ollama", "Ollama")));
  // A different case, a prefix, a trailing space and the empty route all miss; there is no
  // fallback or trimming.
  for (std::string_view route : {"Ollama", "olla", "ollama ", ""}) {
    auto got = registry.get(route);
    ASSERT_FALSE(got) << route;
    EXPECT_EQ(got.error().message(), fmt::format("no provider is registered for route `{}`", route));
  }
  EXPECT_TRUE(registry.get("ollama"));
}

TEST(ProviderRegistry, WalksRoutesInByteOrder) {
  ProviderRegistry registry;
  for (const char* route : {"zozi", "anthropic", "Zeta", "codex", "_local"}) {
    ASSERT_TRUE(registry.register_provider(std::make_shared<FakeProvider>(route, route)));
  }
  std::vector<std::string> routes;
  for (const auto& [route, provider] : registry) routes.push_back(route);
  // Byte order puts 'Z' (0x5A) before '_' (0x5F) and both before the lowercase letters, so "Zeta"
  // and "_local" lead.
  EXPECT_EQ(routes, (std::vector<std::string>{"Zeta", "_local", "anthropic", "codex", "zozi"}));
  EXPECT_EQ(registry.route_list(), "Zeta, _local, anthropic, codex, zozi");
}

TEST(ModelProvider, DefaultsOfferNoCacheAndNoSearch) {
  // FakeProvider overrides neither cached_models nor web_search, so these are the base class's
  // defaults.
  FakeProvider provider("r", "R");
  EXPECT_TRUE(provider.cached_models().empty());
  EXPECT_EQ(provider.web_search(), nullptr);
}

TEST(RouteError, AmbiguousListsTheRoutes) {
  EXPECT_EQ((RouteError{RouteError::Ambiguous, "a, b"}).message(),
            "no provider configured and a, b are available; set one explicitly");
}

}  // namespace
}  // namespace vesk::provider_api
