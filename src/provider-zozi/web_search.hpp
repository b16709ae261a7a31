// ZoziWebSearch: the vendor's hosted web search behind the WebSearchBackend
// the web_search tool calls. One non-streaming request with the vendor's
// search switched on, in the Responses shape or the Chat Completions shape
// by the provider's wire format; the answer text and the cited sources come
// back. parameters() turns a declaration's settings into the vendor's search
// parameters and decides which search modes the vendor can honour.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config-types/web_search.hpp"
#include "provider-api/info.hpp"
#include "provider-api/web_search.hpp"
#include "support/json_value.hpp"
#include "wire/wire_client.hpp"

namespace vesk::provider_zozi {

namespace web_search {

// None for mode disabled, the parameters for mode live, and the reason the
// vendor cannot honour the modes cached and indexed.
std::expected<std::optional<support::JsonValue>, std::string> parameters(const config_types::WebSearchConfig& config);

// The domains a search may look at: the requested ones within the configured
// ones. None when both lists hold domains and share none: such a search must
// not run, and an empty list would mean no restriction at all.
std::optional<std::vector<std::string>> domains_for(const std::vector<std::string>& configured,
                                                    const std::vector<std::string>& requested);

// The answer and citations of a reply body already decoded as JSON.
provider_api::WebSearchAnswer read_answer(const support::JsonValue& reply, provider_api::WireFormat wire);

}  // namespace web_search

class ZoziWebSearch final : public provider_api::WebSearchBackend {
 public:
  ZoziWebSearch(config_types::WebSearchConfig config, std::optional<std::string> default_model,
                std::shared_ptr<const wire::WireClient> wire, provider_api::WireFormat wire_format)
      : config_(std::move(config)),
        default_model_(std::move(default_model)),
        wire_(std::move(wire)),
        wire_format_(wire_format) {}

  std::expected<provider_api::WebSearchAnswer, provider_api::ProviderError> search(
      const std::string& query, const std::vector<std::string>& allowed_domains,
      support::CancelToken cancel) const override;

  // The request body for this query, model and domain list.
  support::JsonValue body(const std::string& query, const std::string& model,
                          const std::vector<std::string>& domains) const;

 private:
  std::expected<std::string, provider_api::ProviderError> model(const support::CancelToken& cancel) const;

  config_types::WebSearchConfig config_;
  std::optional<std::string> default_model_;
  std::shared_ptr<const wire::WireClient> wire_;
  provider_api::WireFormat wire_format_;
};

}  // namespace vesk::provider_zozi
