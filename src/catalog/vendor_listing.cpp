#include "catalog/vendor_listing.hpp"

#include <algorithm>

namespace vesk::catalog {

bool takes_images(const std::optional<std::vector<std::string>>& modalities) {
  return modalities && std::ranges::find(*modalities, "image") != modalities->end();
}

std::vector<ModelInfo> cached_or(std::optional<Cached> cached, const std::vector<ModelInfo>& builtin) {
  if (cached && !cached->models.empty()) return std::move(cached->models);
  return builtin;
}

}  // namespace vesk::catalog
