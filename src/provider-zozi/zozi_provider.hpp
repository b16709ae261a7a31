// ZoziProvider: the xAI vendor through its subscription endpoint or its
// public API, in the wire format its declaration (or sign-in) chose. It adds
// the conversation headers to requests of a session, lists the vendor's
// models with the model-list cache and a built-in catalog to fall back on,
// and hands out the hosted web search when the declaration switches it on.
// Built by the vendor table for the `zozi` kind.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_cache.hpp"
#include "config-types/web_search.hpp"
#include "provider-api/provider.hpp"
#include "provider-zozi/web_search.hpp"
#include "wire/wire_client.hpp"

namespace vesk::provider_zozi {

// Used when the declaration's address is blank.
inline constexpr std::string_view kPublicApiUrl = "https://api.x.ai/v1";

struct Endpoint {
  std::string route;
  std::string display_name;
  std::string auth_key;  // "zozi", or "zozi/<account>"
  std::string base_url;  // blank: kPublicApiUrl
  config_types::WebSearchConfig web_search;
  std::optional<std::string> default_model;  // for the search backend only
  bool subscription = false;  // no output limit or temperature in Responses bodies
  provider_api::WireFormat wire_format = provider_api::WireFormat::ChatCompletions;
};

class ZoziProvider final : public provider_api::ModelProvider {
 public:
  // Fails (InvalidRequest) for a search mode the vendor cannot honour.
  static std::expected<std::shared_ptr<ZoziProvider>, provider_api::ProviderError> create(
      std::shared_ptr<const auth_api::AuthProvider> auth, Endpoint endpoint,
      std::optional<vesk::catalog::CatalogCache> cache);

  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(
      provider_api::ModelRequest request, support::CancelToken cancel) override;
  // Never fails: a fresh cache entry, else the vendor's list (stored), else the
  // cached list, else the built-in catalog.
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken cancel) override;
  std::vector<provider_api::ModelInfo> cached_models() const override;
  std::shared_ptr<provider_api::WebSearchBackend> web_search() const override { return search_; }

  const wire::WireClient& wire() const { return *wire_; }

 private:
  ZoziProvider() = default;
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> fetch(
      const support::CancelToken& cancel) const;

  provider_api::ProviderInfo info_;
  std::optional<vesk::catalog::CatalogCache> cache_;
  std::shared_ptr<const wire::WireClient> wire_;
  std::shared_ptr<ZoziWebSearch> search_;
};

}  // namespace vesk::provider_zozi
