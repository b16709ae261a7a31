/*
 * Builds and runs the Zozi provider. create validates the search settings, picks the base address
 * and configures one shared wire client. Only when search parameters come out does it also build a
 * ZoziWebSearch sharing that client. stream and list_models go through the same client, and
 * listing combines a fetch of /models with the catalog cache and the built-in catalog.
 */
#include "provider-zozi/zozi_provider.hpp"

#include <spdlog/spdlog.h>

#include "catalog/cached_listing.hpp"
#include "provider-zozi/catalog.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::provider_zozi {

using provider_api::ModelInfo;
using provider_api::ProviderError;

std::expected<std::shared_ptr<ZoziProvider>, ProviderError> ZoziProvider::create(
    std::shared_ptr<const auth_api::AuthProvider> auth, Endpoint endpoint, std::optional<vesk::catalog::CatalogCache> cache) {
  // Checked first, so a refused search mode fails before any client is built; the inner optional
  // is empty when search is off.
  auto search_on = web_search::parameters(endpoint.web_search);
  if (!search_on) return std::unexpected(ProviderError::invalid_request(std::move(search_on.error())));
  std::string base = support::utf8::trim_white_space(endpoint.base_url).empty() ? std::string(kPublicApiUrl)
                                                                                 : std::move(endpoint.base_url);
  auto client = wire::WireClient::create(std::move(base), std::move(auth));
  // Subscription endpoints leave the output limit and temperature out of Responses bodies.
  client.set_omit_limits(endpoint.subscription);
  std::shared_ptr<ZoziProvider> provider(new ZoziProvider());
  provider->wire_ = std::make_shared<const wire::WireClient>(std::move(client));
  // Otherwise search_ stays null, and web_search() returns null.
  if (search_on->has_value()) {
    provider->search_ = std::make_shared<ZoziWebSearch>(endpoint.web_search, endpoint.default_model, provider->wire_,
                                                        endpoint.wire_format);
  }
  auto& info = provider->info_;
  info.route = std::move(endpoint.route);
  info.display_name = std::move(endpoint.display_name);
  info.base_url = provider->wire_->base_url();
  info.auth_key = std::move(endpoint.auth_key);
  info.env_key = "XAI_API_KEY";
  info.wire = endpoint.wire_format;
  provider->cache_ = std::move(cache);
  return provider;
}

std::expected<provider_api::ChunkStreamPtr, ProviderError> ZoziProvider::stream(provider_api::ModelRequest request,
                                                                               support::CancelToken cancel) {
  http_client::HttpHeaders headers;
  // The same id goes into both headers; without a session neither header is sent.
  if (request.session_id) {
    const std::string id = request.session_id->to_string();
    headers.push_back({"x-zozi-conv-id", id});
    headers.push_back({"x-zozi-session-id", id});
  }
  return wire_->stream_with_headers(info_.wire, std::move(request), std::move(headers), std::move(cancel));
}

std::expected<std::vector<ModelInfo>, ProviderError> ZoziProvider::fetch(const support::CancelToken& cancel) const {
  auto body = wire_->fetch("/models", cancel);
  if (!body) return std::unexpected(std::move(body.error()));
  auto models = catalog::parse(*body);
  // Decode failures become protocol errors, rendered as "malformed provider response: undecodable
  // model list: …".
  if (!models) return std::unexpected(ProviderError::protocol("undecodable model list: " + models.error().to_string()));
  return std::move(*models);
}

std::expected<std::vector<ModelInfo>, ProviderError> ZoziProvider::list_models(support::CancelToken cancel) {
  // Order is: fresh cache entry, then this fetch (stored on success), then the stale entry, then
  // the built-in list. failed runs only on errors, so a valid but empty listing falls back without
  // a log line.
  return vesk::catalog::list_through_cache(
      cache_, info_.route,
      {.fetch = [&] { return fetch(cancel); },
       .failed =
           [](const ProviderError& error) {
             support::logging::logger("vesk_provider_zozi")
                 ->debug("could not list xAI's models; using what is on hand error={}", error.message());
           },
       .builtin = catalog::builtin});
}

// Returns whatever entry the cache holds, fresh or stale, without contacting the vendor. No cache
// or no entry gives an empty list.
std::vector<ModelInfo> ZoziProvider::cached_models() const {
  if (!cache_) return {};
  auto cached = cache_->load(info_.route);
  return cached ? std::move(cached->models) : std::vector<ModelInfo>{};
}

}  // namespace vesk::provider_zozi
