// DeclaredProvider: a model endpoint the user describes in configuration
// (`[providers.<name>]`), in any of the three wire formats, listing its models
// through the OpenAI-style `GET /models` and the model-list cache.
// provider_for_cached builds one, settling its key, HTTP client (CA file,
// proxy), extra headers and wire client once; the vendor table calls it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "catalog/catalog_cache.hpp"
#include "config-types/provider_declaration.hpp"
#include "credentials/credential_store.hpp"
#include "declared/declaration_error.hpp"
#include "provider-api/provider.hpp"
#include "wire/wire_client.hpp"

namespace vesk::declared {

// OpenRouter's public API host; requests to it carry attribution headers and
// the session id.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kHomePage = "https://vesk.dev";

class DeclaredProvider final : public provider_api::ModelProvider {
 public:
  DeclaredProvider(provider_api::ProviderInfo info, wire::WireClient wire, std::optional<catalog::CatalogCache> catalog,
                   provider_api::WireFormat wire_format)
      : info_(std::move(info)), wire_(std::move(wire)), catalog_(std::move(catalog)), wire_format_(wire_format) {}

  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(
      provider_api::ModelRequest request, support::CancelToken cancel) override;
  // Never fails: a fresh cache entry, else the endpoint's list, else what is
  // on hand (a stale entry or nothing).
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken cancel) override;
  // As list_models, except that a failed request or an undecodable reply is
  // returned as the error.
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models_strict(
      support::CancelToken cancel) override;
  std::vector<provider_api::ModelInfo> cached_models() const override;

  const wire::WireClient& wire() const { return wire_; }

 private:
  enum class OnFailure : std::uint8_t { use_on_hand, report };
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> listing(
      support::CancelToken cancel, OnFailure on_failure);

  provider_api::ProviderInfo info_;
  wire::WireClient wire_;
  std::optional<catalog::CatalogCache> catalog_;
  provider_api::WireFormat wire_format_;
};

std::expected<std::shared_ptr<provider_api::ModelProvider>, DeclarationError> provider_for_cached(
    const config_types::ProviderDeclaration& declaration, std::shared_ptr<credentials::CredentialStore> store,
    catalog::CatalogCache catalog);

// True when the address is an absolute URL whose host, lower-cased, is
// exactly OpenRouter's (no subdomain; any port).
bool is_openrouter(std::string_view base_url);

// The proxy as the HTTP client takes it: a host and port without a scheme is
// an http proxy; a SOCKS proxy without a port uses 1080. The error is the URL
// parser's text.
std::expected<std::string, std::string> normalize_proxy(std::string_view proxy);

}  // namespace vesk::declared
