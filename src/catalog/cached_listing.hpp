// The listing rule the hosted vendors share: a fresh cache answers at once;
// otherwise the vendor's own list, kept in the cache when it has entries;
// otherwise what is on hand: the stale cache when it holds models, else the
// vendor's built-in list.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog/catalog_cache.hpp"
#include "provider-api/provider_error.hpp"

namespace vesk::catalog {

using Listing = std::expected<std::vector<ModelInfo>, provider_api::ProviderError>;

struct ListingSteps {
  std::function<Listing()> fetch;
  // Told why the vendor's list could not be had, before falling back.
  std::function<void(const provider_api::ProviderError&)> failed;
  std::function<const std::vector<ModelInfo>&()> builtin;
};

Listing list_through_cache(const std::optional<CatalogCache>& cache, std::string_view route, const ListingSteps& steps);

}  // namespace vesk::catalog
