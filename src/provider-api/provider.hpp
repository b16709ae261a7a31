// ModelProvider: the contract between the agent core and every model endpoint.
// The composition builds providers once and registers them by route
// (registry.hpp); sessions, pickers and commands share them across threads, so
// every implementation must be thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "provider-api/info.hpp"
#include "provider-api/provider_error.hpp"
#include "provider-api/request.hpp"
#include "provider-api/stream_chunk.hpp"
#include "provider-api/web_search.hpp"
#include "support/cancel_token.hpp"

namespace vesk::provider_api {

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;

  // Fixed for the provider's lifetime.
  virtual const ProviderInfo& info() const = 0;

  // Sends the request and returns the reply as it arrives, or the error that
  // kept it from starting. `cancel` also governs the returned stream: once it
  // fires, the stream ends with ProviderError::Cancelled.
  virtual std::expected<ChunkStreamPtr, ProviderError> stream(ModelRequest request, support::CancelToken cancel) = 0;

  // Providers may answer a failed vendor listing with what they have on hand
  // (a stale cache entry, or nothing) rather than an error: a session must
  // not stop because the list could not be fetched.
  virtual std::expected<std::vector<ModelInfo>, ProviderError> list_models(support::CancelToken cancel) = 0;

  // The same sources as list_models, but a vendor listing that fails is that
  // failure, never an empty list: for the `models` command, where "publishes
  // no list" and "could not be asked" must not look alike. Providers whose
  // list_models already reports its failures keep this default.
  virtual std::expected<std::vector<ModelInfo>, ProviderError> list_models_strict(support::CancelToken cancel) {
    return list_models(std::move(cancel));
  }

  // The models known without a network request (a local cache, a catalog).
  virtual std::vector<ModelInfo> cached_models() const { return {}; }

  // The vendor's hosted web search, for the providers that offer one.
  virtual std::shared_ptr<WebSearchBackend> web_search() const { return nullptr; }
};

}  // namespace vesk::provider_api
