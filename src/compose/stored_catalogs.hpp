// StoredCatalogs: the model lists the providers have cached, by route, read
// without a network request — what the interactive model picker shows.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider-api/provider.hpp"

namespace vesk::compose {

class StoredCatalogs {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<provider_api::ModelProvider>>;

  explicit StoredCatalogs(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The first entry of that route answers; an unknown route has no models.
  std::vector<provider_api::ModelInfo> stored(std::string_view route) const {
    for (const auto& [name, provider] : entries_) {
      if (name == route) return provider->cached_models();
    }
    return {};
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace vesk::compose
