// ModelProvider: the contract between the agent core and every model endpoint.
// The composition builds providers once and registers them by route
// (registry.hpp); sessions, pickers and commands share them across threads, so
// every implementation must be thread-safe.
#pragma once

#include <expected>
#include <memory>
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

  virtual std::expected<std::vector<ModelInfo>, ProviderError> list_models(support::CancelToken cancel) = 0;

  // The models known without a network request (a local cache, a catalog).
  virtual std::vector<ModelInfo> cached_models() const { return {}; }

  // The vendor's hosted web search, for the providers that offer one.
  virtual std::shared_ptr<WebSearchBackend> web_search() const { return nullptr; }
};

}  // namespace vesk::provider_api
