// The steps every vendor's model listing shares, so that a vendor's catalog
// holds only what is its own: the shape of its listing and how one entry
// becomes a ModelInfo (its `to_model_info`, found beside the entry's type).
// The codex and zozi providers' catalogs call these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_cache.hpp"
#include "provider-api/info.hpp"

namespace vesk::catalog {

// Whether an entry's input modalities name images.
bool takes_images(const std::optional<std::vector<std::string>>& modalities);

// Every entry through its vendor's to_model_info, in listing order, leaving
// out those `hidden` names.
template <class Entry, class Hidden>
std::vector<ModelInfo> models_of(std::vector<Entry> entries, Hidden hidden) {
  std::vector<ModelInfo> models;
  models.reserve(entries.size());
  for (auto& entry : entries) {
    if (!hidden(entry)) models.push_back(to_model_info(std::move(entry)));
  }
  return models;
}

template <class Entry>
std::vector<ModelInfo> models_of(std::vector<Entry> entries) {
  return models_of(std::move(entries), [](const Entry&) { return false; });
}

}  // namespace vesk::catalog
