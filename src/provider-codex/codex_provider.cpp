/*
 * Builds the vendor's hosted web-search tool from settings and implements CodexProvider on a
 * WireClient that always speaks the Responses format. The constructor computes the search tool
 * once and keeps it in search_tool_. stream appends that tool to each request, writes the
 * request's service tier into its vendor params and adds a session-id header before passing
 * everything to the wire client. list_models runs fetch through the shared cache helper, with the
 * built-in catalog as the last fallback. cached_models only reads the cache.
 */
#include "provider-codex/codex_provider.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "catalog/cached_listing.hpp"
#include "provider-codex/catalog.hpp"
#include "support/logging.hpp"

namespace vesk::provider_codex {

using config_types::WebSearchMode;
using provider_api::ModelInfo;
using provider_api::ProviderError;

// The JSON is built as ordered_json, so keys appear in insertion order and the dumped text is
// stable. The tests compare it as an exact string.
std::optional<support::JsonValue> hosted_search_tool(const config_types::WebSearchConfig& web_search) {
  if (web_search.mode == WebSearchMode::disabled) return std::nullopt;
  nlohmann::ordered_json tool = nlohmann::ordered_json::object();
  tool["type"] = "web_search";
  // Only the cached mode turns external access off; live and indexed both send true.
  tool["external_web_access"] = web_search.mode != WebSearchMode::cached;
  if (web_search.mode == WebSearchMode::indexed) tool["indexed_web_access"] = true;
  tool["search_context_size"] = std::string(config_types::config_word(web_search.context_size));
  if (!web_search.allowed_domains.empty()) {
    tool["filters"] = nlohmann::ordered_json{{"allowed_domains", web_search.allowed_domains}};
  }
  // A location whose fields are all unset is left out entirely rather than sent as a bare
  // {"type":"approximate"}.
  if (web_search.user_location && web_search.user_location->any_set()) {
    const auto& where = *web_search.user_location;
    nlohmann::ordered_json location = {{"type", "approximate"}};
    if (where.country) location["country"] = *where.country;
    if (where.region) location["region"] = *where.region;
    if (where.city) location["city"] = *where.city;
    if (where.timezone) location["timezone"] = *where.timezone;
    tool["user_location"] = std::move(location);
  }
  if (web_search.include_images) tool["search_content_types"] = nlohmann::ordered_json::array({"text", "image"});
  return support::JsonValue(std::move(tool));
}

// The base URL is moved into the wire client here. The body therefore reads it back through
// wire_.base_url(), which the tests show comes back with trailing slashes trimmed.
CodexProvider::CodexProvider(std::shared_ptr<const auth_api::AuthProvider> auth, Endpoint endpoint,
                             std::optional<vesk::catalog::CatalogCache> cache)
    : wire_(wire::WireClient::create(std::move(endpoint.base_url), std::move(auth))),
      client_version_(std::move(endpoint.client_version)),
      cache_(std::move(cache)),
      search_tool_(hosted_search_tool(endpoint.web_search)) {
  // In subscription mode the wire client leaves output limits and temperature out of request
  // bodies.
  wire_.set_omit_limits(endpoint.subscription);
  info_.route = std::move(endpoint.route);
  info_.display_name = std::move(endpoint.display_name);
  info_.base_url = wire_.base_url();
  info_.auth_key = std::move(endpoint.auth_key);
  info_.env_key = "OPENAI_API_KEY";
  info_.wire = provider_api::WireFormat::Responses;
}

std::expected<provider_api::ChunkStreamPtr, ProviderError> CodexProvider::stream(provider_api::ModelRequest request,
                                                                                support::CancelToken cancel) {
  // request is taken by value, so appending here never touches search_tool_ or the caller's copy.
  // The tool is added on every call.
  if (search_tool_) request.extra_tools.push_back(*search_tool_);
  if (request.service_tier) {
    auto& params = *request.vendor_params;
    // A params value that is not an object is replaced by an empty object so the key can be set.
    // Any service_tier already in the params is overwritten by the request's tier.
    if (!params.is_object()) params = nlohmann::ordered_json::object();
    params["service_tier"] = std::string(provider_api::wire_word(*request.service_tier));
  }
  http_client::HttpHeaders headers;
  if (request.session_id) headers.push_back({"session-id", request.session_id->to_string()});
  return wire_.stream_with_headers(provider_api::WireFormat::Responses, std::move(request), std::move(headers),
                                   std::move(cancel));
}

// The model list is requested from the /models path with the client version as a query parameter.
std::expected<std::vector<ModelInfo>, ProviderError> CodexProvider::fetch(const support::CancelToken& cancel) const {
  // The version goes in as it is: it is the program's own constant.
  auto body = wire_.fetch_with(fmt::format("/models?client_version={}", client_version_),
                               provider_api::WireFormat::Responses, cancel);
  // Transport and HTTP failures are passed on unchanged. A body that does not decode becomes a
  // protocol error carrying the reader's message.
  if (!body) return std::unexpected(std::move(body.error()));
  auto models = catalog::parse(*body);
  if (!models) return std::unexpected(ProviderError::protocol("undecodable model list: " + models.error().to_string()));
  // An empty but valid list is still a success here. The cache helper then falls back without
  // logging, as the tests for "{}" and all-hidden listings show.
  return std::move(*models);
}

// The fetch lambda captures cancel by reference. This is sound only because list_through_cache is
// given the lambda during this call.
std::expected<std::vector<ModelInfo>, ProviderError> CodexProvider::list_models(support::CancelToken cancel) {
  return vesk::catalog::list_through_cache(
      cache_, info_.route,
      {.fetch = [&] { return fetch(cancel); },
       .failed =
           [](const ProviderError& error) {
             // Only failed fetches are logged, and at debug level, since the caller always gets
             // some list back.
             support::logging::logger("vesk_provider_codex")
                 ->debug("could not list OpenAI's models; using what is on hand error={}", error.message());
           },
       .builtin = catalog::builtin});
}

// The cache is read whatever the entry's age: the stale-cache test cases still get the stored
// list. There is no network call, and the result is empty when there is no cache or no entry for
// this route.
std::vector<ModelInfo> CodexProvider::cached_models() const {
  if (!cache_) return {};
  auto cached = cache_->load(info_.route);
  return cached ? std::move(cached->models) : std::vector<ModelInfo>{};
}

}  // namespace vesk::provider_codex
