/*
 * Lists and streams models from a local model server that needs no credential. Streaming goes
 * straight to the wire client on the configured base address. Listing reads the catalog cache
 * first and fetches the base address's `/models` when the entry is missing or stale. It then asks
 * `/api/show` on the server root for each model's context length, through a second client. A
 * non-empty fetched list is written back under the route, so later calls within the cache's
 * lifetime answer without any request.
 */
#include "provider-ollama/ollama_provider.hpp"

#include <nlohmann/json.hpp>

#include "support/json_reader.hpp"
#include "support/utf8.hpp"
#include "wire/model_listing.hpp"

namespace vesk::provider_ollama {

namespace json = support::json;
using provider_api::ModelInfo;
using provider_api::ProviderError;

json::Read<void> read_json(const json::Node& node, ShowResponse& out);
// Only `context_length` is read, so other keys in the reply are ignored. A reply without that key
// still decodes and leaves the length empty.
json::Read<void> read_json(const json::Node& node, ShowResponse& out) {
  return json::read_record(node, {.expecting = "struct ShowResponse", .accept_array = true},
                           {json::optional("context_length", out.context_length)});
}

namespace {

// A blank or whitespace-only address picks the default; any other address is passed on as given,
// untrimmed.
std::string choose_base(const std::string& given) {
  if (support::utf8::trim_white_space(given).empty()) return std::string(kDefaultBaseUrl);
  return given;
}

std::string root_of(std::string address) {
  for (;;) {
    while (address.ends_with("/")) address.pop_back();
    if (!address.ends_with("/v1")) return address;
    address.resize(address.size() - 3);
  }
}

}  // namespace

// Members initialise in declaration order, so `wire_` is built before `show_` and `root_` read its
// normalised base URL. Reordering the fields would have them read an unbuilt client.
OllamaProvider::OllamaProvider(std::shared_ptr<const auth_api::AuthProvider> auth, Endpoint endpoint,
                               std::optional<catalog::CatalogCache> cache)
    : wire_(wire::WireClient::create(choose_base(endpoint.base_url), auth)),
      show_(wire::WireClient::create(root_of(wire_.base_url()), auth)),
      root_(root_of(wire_.base_url())),
      cache_(std::move(cache)) {
  info_.route = std::move(endpoint.route);
  info_.display_name = std::move(endpoint.display_name);
  info_.base_url = wire_.base_url();
  info_.wire = endpoint.wire;
}

std::expected<provider_api::ChunkStreamPtr, ProviderError> OllamaProvider::stream(provider_api::ModelRequest request,
                                                                                 support::CancelToken cancel) {
  return wire_.stream(info_.wire, std::move(request), std::move(cancel));
}

std::expected<std::vector<ModelInfo>, ProviderError> OllamaProvider::list_models(support::CancelToken cancel) {
  return listing(cancel, OnFailure::use_on_hand);
}

std::expected<std::vector<ModelInfo>, ProviderError> OllamaProvider::list_models_strict(support::CancelToken cancel) {
  return listing(cancel, OnFailure::report);
}

std::expected<std::vector<ModelInfo>, ProviderError> OllamaProvider::listing(const support::CancelToken& cancel,
                                                                             OnFailure on_failure) {
  std::optional<catalog::Cached> cached;
  if (cache_) {
    cached = cache_->load(info_.route);
    if (cached && cached->fresh) return std::move(cached->models);
  }
  auto fetched = fetch(cancel);
  // Strict mode reports only a failed fetch. A fetch that succeeds with an empty list falls
  // through to the on-hand answer in both modes, and empty lists are never stored.
  if (!fetched && on_failure == OnFailure::report) return std::unexpected(std::move(fetched.error()));
  if (fetched && !fetched->empty()) {
    if (cache_) cache_->store(info_.route, *fetched);
    return std::move(*fetched);
  }
  // Reached on a failed lenient fetch or on an empty fetch in either mode. It answers with the
  // stale cached list, or with an empty list when there is no cache or no entry.
  if (cached) return std::move(cached->models);
  return std::vector<ModelInfo>{};
}

std::expected<std::vector<ModelInfo>, ProviderError> OllamaProvider::fetch(const support::CancelToken& cancel) const {
  // A body that does not decode becomes a protocol error starting "undecodable model list";
  // transport errors pass through unchanged.
  auto body = wire_.fetch_with("/models", info_.wire, cancel);
  if (!body) return std::unexpected(std::move(body.error()));
  auto listing = wire::read_model_listing(*body);
  if (!listing) {
    return std::unexpected(ProviderError::protocol("undecodable model list: " + listing.error().to_string()));
  }
  std::vector<ModelInfo> models;
  models.reserve(listing->data.size());
  for (auto& entry : listing->data) models.push_back(wire::to_model_info(std::move(entry)));
  return with_context_windows(std::move(models), cancel);
}

std::vector<ModelInfo> OllamaProvider::with_context_windows(std::vector<ModelInfo> models,
                                                            const support::CancelToken& cancel) const {
  // One after the other: a local server answers these quickly, and a burst of
  // parallel requests would make it load several models at once.
  for (auto& model : models) {
    nlohmann::ordered_json request = {{"model", model.id}};
    // Goes to "<root>/api/show", not under "/v1". A failed request or unreadable reply leaves the
    // listed context window as it was.
    auto body = show_.post("/api/show", request.dump(), cancel);
    if (!body) continue;
    auto show = json::read_text<ShowResponse>(*body);
    if (!show) continue;
    // A readable reply overwrites the listed value even without `context_length`. For example, a
    // model listed with 2048 whose reply is `{}` ends with no context window.
    model.context_window = show->context_length;
  }
  return models;
}

}  // namespace vesk::provider_ollama
