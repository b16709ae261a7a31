// ProviderRegistry: the model providers of one process by route. The
// composition fills it at start-up; afterwards it is only read (no lock), and
// sessions, pickers and listings look providers up or walk it in route order.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "provider-api/provider.hpp"
#include "provider-api/provider_error.hpp"

namespace vesk::provider_api {

class ProviderRegistry {
 public:
  using Map = std::map<std::string, std::shared_ptr<ModelProvider>, std::less<>>;

  // Adds the provider under its info().route; a route already present keeps
  // its first provider and the call fails with RouteError::Duplicate.
  std::expected<void, RouteError> register_provider(std::shared_ptr<ModelProvider> provider);

  // The provider under exactly this route (byte comparison, no fallback).
  std::expected<std::shared_ptr<ModelProvider>, RouteError> get(std::string_view route) const;

  // (route, provider) pairs in ascending byte order of route.
  Map::const_iterator begin() const { return providers_.begin(); }
  Map::const_iterator end() const { return providers_.end(); }
  std::size_t size() const { return providers_.size(); }
  bool empty() const { return providers_.empty(); }

  // The routes joined with ", ", for messages that list what is available.
  std::string route_list() const;

 private:
  Map providers_;
};

}  // namespace vesk::provider_api
