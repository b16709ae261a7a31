// WebSearchBackend: a vendor's hosted web search, handed out by a provider
// that offers one and called by the web_search tool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "provider-api/provider_error.hpp"
#include "support/cancel_token.hpp"

namespace vesk::provider_api {

struct WebSearchCitation {
  std::string url;
  std::optional<std::string> title;

  friend bool operator==(const WebSearchCitation&, const WebSearchCitation&) = default;
};

struct WebSearchAnswer {
  std::string text;
  std::vector<WebSearchCitation> citations;  // in the service's order

  friend bool operator==(const WebSearchAnswer&, const WebSearchAnswer&) = default;
};

// Shared between sessions; concurrent searches are allowed.
class WebSearchBackend {
 public:
  virtual ~WebSearchBackend() = default;
  // An empty domain list means no restriction.
  virtual std::expected<WebSearchAnswer, ProviderError> search(const std::string& query,
                                                               const std::vector<std::string>& allowed_domains,
                                                               support::CancelToken cancel) const = 0;
};

}  // namespace vesk::provider_api
