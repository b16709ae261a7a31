// The hosted web search that the web_search tool hands its queries to: the
// shape of the provider interface's web-search backend, held here until that
// interface reaches this tree (then this header only re-exports it).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/cancel_token.hpp"

namespace vesk::tools::web_search {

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

// A failed search; message() is the text the model reads after "search_failed: ".
struct SearchError {
  std::string text;
  std::string message() const { return text; }
};

// Shared between sessions; concurrent searches are allowed.
class WebSearchBackend {
 public:
  virtual ~WebSearchBackend() = default;
  // An empty domain list means no restriction.
  virtual std::expected<WebSearchAnswer, SearchError> search(const std::string& query,
                                                             const std::vector<std::string>& allowed_domains,
                                                             support::CancelToken cancel) const = 0;
};

}  // namespace vesk::tools::web_search
