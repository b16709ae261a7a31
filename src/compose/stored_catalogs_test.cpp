/*
 * Checks route lookup in StoredCatalogs with a provider that answers only from its cache. The
 * first entry registered for a route wins, and unknown routes give an empty list.
 */
#include "compose/stored_catalogs.hpp"

#include <gtest/gtest.h>

namespace vesk::compose {
namespace {

class CachedOnly final : public provider_api::ModelProvider {
 public:
  explicit CachedOnly(std::string id) { model_.id = std::move(id); }
  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(provider_api::ModelRequest,
                                                                                  support::CancelToken) override {
    return std::unexpected(provider_api::ProviderError::protocol("unused"));
  }
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken) override {
    // Makes any network listing a test failure, proving that stored() reads only cached_models().
    ADD_FAILURE() << "stored lists never go to the network";
    return std::vector<provider_api::ModelInfo>{};
  }
  // Returns one model carrying the id given at construction, so each entry's answer is
  // recognizable.
  std::vector<provider_api::ModelInfo> cached_models() const override { return {model_}; }

 private:
  provider_api::ProviderInfo info_;
  provider_api::ModelInfo model_;
};

TEST(StoredCatalogs, TheFirstEntryOfARouteAnswersAndUnknownRoutesHaveNone) {
  // Route "a" is registered twice, so only "first" may answer for it.
  StoredCatalogs catalogs({{"a", std::make_shared<CachedOnly>("first")},
                           {"a", std::make_shared<CachedOnly>("second")},
                           {"b", std::make_shared<CachedOnly>("other")}});
  ASSERT_EQ(catalogs.stored("a").size(), 1u);
  EXPECT_EQ(catalogs.stored("a").front().id, "first");
  EXPECT_EQ(catalogs.stored("b").front().id, "other");
  // Route names compare exactly, so "A" finds nothing.
  EXPECT_TRUE(catalogs.stored("A").empty());
}

}  // namespace
}  // namespace vesk::compose
