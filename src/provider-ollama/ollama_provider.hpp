// OllamaProvider: a model server on the local machine (Ollama by default),
// reached without a credential. It streams through the shared wire client,
// lists the server's models from its OpenAI-style listing and asks the
// server's own `/api/show` for each model's context length. Built by the
// vendor table for the `ollama` kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "catalog/catalog_cache.hpp"
#include "provider-api/provider.hpp"
#include "wire/wire_client.hpp"

namespace vesk::provider_ollama {

inline constexpr std::string_view kDefaultBaseUrl = "http://localhost:11434/v1";

struct Endpoint {
  std::string route;
  std::string display_name;
  std::string base_url;  // blank: kDefaultBaseUrl
  provider_api::WireFormat wire = provider_api::WireFormat::ChatCompletions;
};

// The reply of `/api/show` as far as it is read.
struct ShowResponse {
  std::optional<std::uint64_t> context_length;
};

class OllamaProvider final : public provider_api::ModelProvider {
 public:
  OllamaProvider(std::shared_ptr<const auth_api::AuthProvider> auth, Endpoint endpoint,
                 std::optional<catalog::CatalogCache> cache);

  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(
      provider_api::ModelRequest request, support::CancelToken cancel) override;
  // Never fails and never logs: a fresh cache entry, else the server's list
  // (stored), else the cached list, else nothing.
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken cancel) override;
  // As list_models, except that a server that cannot be reached or answers
  // with no readable list is the error.
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models_strict(
      support::CancelToken cancel) override;

  // The listing with each model's context window from `/api/show`.
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> fetch(
      const support::CancelToken& cancel) const;
  std::vector<provider_api::ModelInfo> with_context_windows(std::vector<provider_api::ModelInfo> models,
                                                            const support::CancelToken& cancel) const;

  // The server root: the base address without trailing "/" and "/v1".
  const std::string& server_root() const { return root_; }

 private:
  provider_api::ProviderInfo info_;
  wire::WireClient wire_;
  wire::WireClient show_;  // the same sign-in, rooted at the server root
  std::string root_;
  std::optional<catalog::CatalogCache> cache_;

  enum class OnFailure : std::uint8_t { use_on_hand, report };
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> listing(
      const support::CancelToken& cancel, OnFailure on_failure);
};

}  // namespace vesk::provider_ollama
