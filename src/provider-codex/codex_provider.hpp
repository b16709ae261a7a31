// CodexProvider: the OpenAI vendor through the ChatGPT subscription backend
// or the API, always in the Responses format. To each request it adds the
// hosted web-search tool of its declaration, the request's service tier and
// the session header; it lists the vendor's models with the model-list cache
// and the built-in catalog to fall back on. Built by the vendor table for the
// `codex` kind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_cache.hpp"
#include "config-types/web_search.hpp"
#include "provider-api/provider.hpp"
#include "support/json_value.hpp"
#include "wire/wire_client.hpp"

namespace vesk::provider_codex {

struct Endpoint {
  std::string route;
  std::string display_name;
  std::string auth_key;  // "codex", or "codex/<account>"
  std::string base_url;
  std::string client_version;  // sent with the model listing
  config_types::WebSearchConfig web_search;
  bool subscription = false;  // the subscription backend: no output limit or temperature in bodies
};

// The vendor's hosted web-search tool for these settings; none when search is off.
std::optional<support::JsonValue> hosted_search_tool(const config_types::WebSearchConfig& web_search);

class CodexProvider final : public provider_api::ModelProvider {
 public:
  CodexProvider(std::shared_ptr<const auth_api::AuthProvider> auth, Endpoint endpoint,
                std::optional<vesk::catalog::CatalogCache> cache);

  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(
      provider_api::ModelRequest request, support::CancelToken cancel) override;
  // Never fails: a fresh cache entry, else the vendor's list (stored), else the
  // cached list, else the built-in catalog.
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken cancel) override;
  std::vector<provider_api::ModelInfo> cached_models() const override;

  // One listing request, decoded.
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> fetch(
      const support::CancelToken& cancel) const;

  const wire::WireClient& wire() const { return wire_; }

 private:
  provider_api::ProviderInfo info_;
  wire::WireClient wire_;
  std::string client_version_;
  std::optional<vesk::catalog::CatalogCache> cache_;
  std::optional<support::JsonValue> search_tool_;
};

}  // namespace vesk::provider_codex
