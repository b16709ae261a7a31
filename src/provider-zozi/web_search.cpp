/*
 * Runs one search through the vendor's hosted search and turns the reply into answer text and
 * cited sources. search narrows the requested domains against the configured ones and picks a
 * model: configured, then the route default, then the first one listed. It then posts a
 * non-streaming body in the shape of the provider's wire format and reads the reply with
 * read_answer. In the Chat Completions shape, the search settings come from parameters(), which
 * accepts only the live mode.
 */
#include "provider-zozi/web_search.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "provider-zozi/catalog.hpp"
#include "support/json_reader.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::provider_zozi {

using config_types::WebSearchMode;
using nlohmann::ordered_json;
using provider_api::ProviderError;
using provider_api::WebSearchAnswer;
using provider_api::WebSearchCitation;
using provider_api::WireFormat;

namespace web_search {

namespace {

// The final return covers a value outside the three enumerators.
int max_results(config_types::SearchContextSize size) {
  switch (size) {
    case config_types::SearchContextSize::low: return 5;
    case config_types::SearchContextSize::medium: return 15;
    case config_types::SearchContextSize::high: return 30;
  }
  return 15;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::expected<std::optional<support::JsonValue>, std::string> parameters(const config_types::WebSearchConfig& config) {
  if (config.mode == WebSearchMode::disabled) return std::nullopt;
  // Any mode other than disabled and live is refused, with a message naming the mode.
  if (config.mode != WebSearchMode::live) {
    return std::unexpected(fmt::format(
        "xAI's hosted search always fetches live, so web_search.mode `{}` cannot be honored here; use `live` to "
        "accept live fetches or `disabled` to offer no search",
        config_types::config_word(config.mode)));
  }
  ordered_json params = {{"mode", "auto"}, {"return_citations", true}, {"max_search_results", max_results(config.context_size)}};
  const std::optional<std::string> country = config.user_location ? config.user_location->country : std::nullopt;
  // Adds `sources` only when there is something to restrict. For example, allowed domains
  // {"a.org"} and no location give [{"type":"web","allowed_websites":["a.org"]}].
  if (!config.allowed_domains.empty() || country) {
    ordered_json source = {{"type", "web"}};
    if (!config.allowed_domains.empty()) source["allowed_websites"] = config.allowed_domains;
    if (country) source["country"] = *country;
    params["sources"] = ordered_json::array({std::move(source)});
  }
  return support::JsonValue(std::move(params));
}

std::optional<std::vector<std::string>> domains_for(const std::vector<std::string>& configured,
                                                    const std::vector<std::string>& requested) {
  // An empty side places no limit, so the other side is returned as is. Both empty gives an empty
  // list, which means unrestricted.
  if (configured.empty()) return requested;
  if (requested.empty()) return configured;
  // Keeps the configured order. For example, configured {a, b} and requested {b, c} give {b},
  // while configured {a} and requested {c} give none.
  std::vector<std::string> shared;
  for (const auto& domain : configured) {
    if (contains(requested, domain)) shared.push_back(domain);
  }
  if (shared.empty()) return std::nullopt;
  return shared;
}

WebSearchAnswer read_answer(const support::JsonValue& reply, WireFormat wire) {
  const ordered_json& json = reply.get();
  WebSearchAnswer answer;
  // Deduplicates by URL only: a repeat of a cited URL is dropped along with its title, so the
  // first title seen stays.
  auto cite = [&](const std::string& url, std::optional<std::string> title) {
    const bool seen = std::any_of(answer.citations.begin(), answer.citations.end(),
                                  [&](const WebSearchCitation& c) { return c.url == url; });
    if (!seen) answer.citations.push_back({url, std::move(title)});
  };
  // Every content part of every output element appends its text in order, and annotations with a
  // string url become citations. Wrongly shaped elements, parts or notes are skipped, so a
  // malformed reply yields an empty answer, not an error.
  if (wire == WireFormat::Responses) {
    auto output = json.is_object() ? json.find("output") : json.end();
    if (!json.is_object() || output == json.end() || !output->is_array()) return answer;
    for (const auto& element : *output) {
      if (!element.is_object()) continue;
      auto content = element.find("content");
      if (content == element.end() || !content->is_array()) continue;
      for (const auto& part : *content) {
        if (!part.is_object()) continue;
        if (auto text = part.find("text"); text != part.end() && text->is_string()) {
          answer.text += text->get_ref<const std::string&>();
        }
        auto annotations = part.find("annotations");
        if (annotations == part.end() || !annotations->is_array()) continue;
        for (const auto& note : *annotations) {
          if (!note.is_object()) continue;
          auto url = note.find("url");
          if (url == note.end() || !url->is_string()) continue;
          auto title = note.find("title");
          cite(url->get<std::string>(), title != note.end() && title->is_string()
                                            ? std::optional<std::string>(title->get<std::string>())
                                            : std::nullopt);
        }
      }
    }
    return answer;
  }
  if (!json.is_object()) return answer;
  // Only the first choice's message content is read.
  if (auto choices = json.find("choices"); choices != json.end() && choices->is_array() && !choices->empty()) {
    const auto& first = (*choices)[0];
    if (first.is_object()) {
      if (auto message = first.find("message"); message != first.end() && message->is_object()) {
        if (auto content = message->find("content"); content != message->end() && content->is_string()) {
          answer.text = content->get<std::string>();
        }
      }
    }
  }
  // Citations here are a top-level array of URL strings without titles; non-string items are
  // skipped.
  if (auto citations = json.find("citations"); citations != json.end() && citations->is_array()) {
    for (const auto& url : *citations) {
      if (url.is_string()) cite(url.get<std::string>(), std::nullopt);
    }
  }
  return answer;
}

}  // namespace web_search

support::JsonValue ZoziWebSearch::body(const std::string& query, const std::string& model,
                                       const std::vector<std::string>& domains) const {
  if (wire_format_ == WireFormat::Responses) {
    ordered_json tool = {{"type", "web_search"}};
    // An empty domain list adds no filter at all.
    if (!domains.empty()) tool["filters"] = ordered_json{{"allowed_domains", domains}};
    // The sampling values, output cap and `store` are fixed here, not taken from the
    // configuration.
    return ordered_json{{"model", model},
                        {"input", query},
                        {"tools", ordered_json::array({std::move(tool)})},
                        {"tool_choice", {{"type", "web_search"}}},
                        {"store", false},
                        {"stream", false},
                        {"temperature", 0.1},
                        {"top_p", 0.95},
                        {"max_output_tokens", 8192}};
  }
  // The copy takes the narrowed domains so the parameters carry them, while mode, size and country
  // stay as configured.
  config_types::WebSearchConfig narrowed = config_;
  narrowed.allowed_domains = domains;
  auto params = web_search::parameters(narrowed);
  ordered_json body = {{"model", model},
                       {"messages", ordered_json::array({{{"role", "user"}, {"content", query}}})}};
  // The backend exists only for mode live, so the parameters are there.
  if (params && *params) body["search_parameters"] = (*params)->get();
  body["stream"] = false;
  return body;
}

std::expected<std::string, ProviderError> ZoziWebSearch::model(const support::CancelToken& cancel) const {
  // The configured model wins over the route's default. An unset or whitespace-only name falls
  // through, and the chosen name is returned trimmed.
  for (const auto& chosen : {config_.model, default_model_}) {
    if (!chosen) continue;
    const auto trimmed = support::utf8::trim_white_space(*chosen);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Without a named model, every search lists the vendor's models and takes the first. An empty
  // listing is reported as an invalid request, not a protocol fault.
  auto listing = wire_->fetch("/models", cancel);
  if (!listing) return std::unexpected(std::move(listing.error()));
  auto models = catalog::parse(*listing);
  if (!models) return std::unexpected(ProviderError::protocol("undecodable model list: " + models.error().to_string()));
  if (models->empty()) {
    return std::unexpected(ProviderError::invalid_request(
        "no model to run the search with: set `web_search.model` or the route's `default_model`"));
  }
  return std::move(models->front().id);
}

std::expected<WebSearchAnswer, ProviderError> ZoziWebSearch::search(const std::string& query,
                                                                    const std::vector<std::string>& allowed_domains,
                                                                    support::CancelToken cancel) const {
  auto domains = web_search::domains_for(config_.allowed_domains, allowed_domains);
  // Reached only when both lists hold domains and share none. No request is made, not even the
  // model listing.
  if (!domains) {
    return std::unexpected(ProviderError::invalid_request(
        fmt::format("none of the requested domains is among the configured ones ({})",
                    fmt::join(config_.allowed_domains, ", "))));
  }
  auto model = this->model(cancel);
  if (!model) return std::unexpected(std::move(model.error()));
  const auto path = wire_format_ == WireFormat::Responses ? "/responses" : "/chat/completions";
  auto text = wire_->post(path, body(query, *model, *domains)->dump(), cancel);
  if (!text) return std::unexpected(std::move(text.error()));
  auto log = support::logging::logger("vesk_provider_zozi");
  // The level check keeps the raw body from being formatted when trace logging is off.
  if (log->should_log(spdlog::level::trace)) log->trace("xAI answered the search raw={}", *text);
  auto reply = support::json::read_text<support::JsonValue>(*text);
  if (!reply) return std::unexpected(ProviderError::protocol("undecodable search: " + reply.error().to_string()));
  auto answer = web_search::read_answer(*reply, wire_format_);
  // A reply counts as empty only when its text is blank after trimming and it cites nothing;
  // either one alone is an answer.
  if (support::utf8::trim_white_space(answer.text).empty() && answer.citations.empty()) {
    return std::unexpected(ProviderError::protocol("the search returned no results and no sources"));
  }
  return answer;
}

}  // namespace vesk::provider_zozi
