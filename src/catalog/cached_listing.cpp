/*
 * Picks a model listing: a fresh cache first, else a non-empty fetch that is then stored, else
 * stale cached models, else the built-in list.
 */
#include "catalog/cached_listing.hpp"

namespace vesk::catalog {

Listing list_through_cache(const std::optional<CatalogCache>& cache, std::string_view route,
                           const ListingSteps& steps) {
  std::optional<Cached> cached;
  if (cache) {
    cached = cache->load(route);
    if (cached && cached->fresh) return std::move(cached->models);
  }
  auto fetched = steps.fetch();
  if (fetched && !fetched->empty()) {
    if (cache) cache->store(route, *fetched);
    return std::move(*fetched);
  }
  // Only a failed fetch is reported; an empty list falls back silently.
  if (!fetched) steps.failed(fetched.error());
  if (cached && !cached->models.empty()) return std::move(cached->models);
  return steps.builtin();
}

}  // namespace vesk::catalog
