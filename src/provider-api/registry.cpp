/*
 * Keeps providers in a map keyed by route; registration refuses duplicates and lookup is exact.
 */
#include "provider-api/registry.hpp"

namespace vesk::provider_api {

std::expected<void, RouteError> ProviderRegistry::register_provider(std::shared_ptr<ModelProvider> provider) {
  std::string route = provider->info().route;
  // Checked before emplace so a duplicate leaves the first provider in place and reports the route
  // it clashed on.
  if (providers_.contains(route)) return std::unexpected(RouteError{RouteError::Duplicate, std::move(route)});
  providers_.emplace(std::move(route), std::move(provider));
  return {};
}

std::expected<std::shared_ptr<ModelProvider>, RouteError> ProviderRegistry::get(std::string_view route) const {
  // The map's std::less<> comparator lets the string_view be found without building a string.
  auto it = providers_.find(route);
  if (it == providers_.end()) return std::unexpected(RouteError{RouteError::Unknown, std::string(route)});
  return it->second;
}

std::string ProviderRegistry::route_list() const {
  std::string out;
  for (const auto& [route, provider] : providers_) {
    if (!out.empty()) out += ", ";
    out += route;
  }
  return out;
}

}  // namespace vesk::provider_api
