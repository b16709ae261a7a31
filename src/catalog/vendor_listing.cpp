/*
 * Reports whether an entry's optional modality list names "image"; a missing list counts as no.
 */
#include "catalog/vendor_listing.hpp"

#include <algorithm>

namespace vesk::catalog {

bool takes_images(const std::optional<std::vector<std::string>>& modalities) {
  return modalities && std::ranges::find(*modalities, "image") != modalities->end();
}

}  // namespace vesk::catalog
