/*
 * Resolves the sign-in endpoints through the issuer's OpenID discovery document. resolve_endpoint
 * asks the DiscoveryCache only when the configured address is the issuer-derived default. The
 * cache keys documents by the issuer with trailing slashes removed, fetches one on a miss or after
 * an hour, and keeps only documents that decode. Every failure, and every discovered address that
 * is neither https nor loopback http, yields the configured endpoint.
 */
#include "auth-zozi/discovery.hpp"

#include <spdlog/logger.h>

#include "oauth/form.hpp"
#include "support/json_reader.hpp"
#include "support/logging.hpp"

namespace vesk::auth_zozi {

namespace json = support::json;
using namespace std::chrono_literals;

namespace {

// Removes every trailing '/', so "I", "I/" and "I//" share one cache entry and one default path.
std::string issuer_key(std::string issuer) {
  while (issuer.ends_with('/')) issuer.pop_back();
  return issuer;
}

// A discovered address is believed only when it is absolute https, or http
// to this machine: the document must not send tokens anywhere else.
bool acceptable(const std::string& address) {
  auto url = oauth::sign_in_url(address);
  return url && (url->scheme == "https" || oauth::is_loopback_host(url->host));
}

}  // namespace

// All three fields are optional, so a document naming only some endpoints still decodes, and the
// absent ones fall back to the configured address in resolve_endpoint.
json::Read<void> read_json(const json::Node& node, Document& out) {
  return json::read_record(node, {.expecting = "struct Document"},
                           {json::optional("authorization_endpoint", out.authorization_endpoint),
                            json::optional("token_endpoint", out.token_endpoint),
                            json::optional("device_authorization_endpoint", out.device_authorization_endpoint)});
}

std::optional<Document> DiscoveryCache::document(const oauth::HttpContext& http, const std::string& issuer,
                                                 const support::CancelToken& cancel) {
  const std::string key = issuer_key(issuer);
  {
    std::lock_guard lock(mu_);
    // An entry younger than an hour by the context's clock answers without a request; at exactly
    // 3600s it counts as expired.
    if (auto it = entries_.find(key); it != entries_.end() && http.clock->now() - it->second.second < 3600s) {
      return it->second.first;
    }
  }
  // The lock is released before this request, so two callers missing at once may both fetch, and
  // the later insert wins.
  auto answer =
      oauth::fetch(http, http_client::HttpRequest{"GET", key + "/.well-known/openid-configuration"}, 10s, cancel);
  // Transport failures, non-2xx statuses and undecodable bodies all return nothing without
  // touching the map, so the next call asks again.
  if (!answer) {
    if (answer.error().first == oauth::AnswerFailure::too_large) {
      support::logging::logger("vesk_auth_zozi::discovery")
          ->warn("the discovery document of {} is larger than 1 MiB; using the configured endpoints", key);
    }
    return std::nullopt;
  }
  if (answer->status < 200 || answer->status > 299) return std::nullopt;
  auto document = json::read_text<Document>(answer->body);
  if (!document) return std::nullopt;
  std::lock_guard lock(mu_);
  // The entry is stamped after the fetch, so its hour counts from when the answer arrived.
  entries_.insert_or_assign(key, std::pair{*document, http.clock->now()});
  return *document;
}

std::string resolve_endpoint(DiscoveryCache& cache, const oauth::HttpContext& http, Endpoint which,
                             const std::string& configured, const std::string& issuer,
                             const support::CancelToken& cancel) {
  const std::string key = issuer_key(issuer);
  const char* path = which == Endpoint::authorization ? "/oauth2/authorize"
                     : which == Endpoint::token       ? "/oauth2/token"
                                                      : "/oauth2/device/code";
  // Only the exact default leads to discovery; for example, issuer "I/" gives key "I", which
  // matches a configured "I/oauth2/token". Any other configured address is returned without a
  // request.
  if (configured != key + path) return configured;
  auto document = cache.document(http, key, cancel);
  if (!document) return configured;
  const auto& found = which == Endpoint::authorization ? document->authorization_endpoint
                      : which == Endpoint::token       ? document->token_endpoint
                                                       : document->device_authorization_endpoint;
  if (!found || !acceptable(*found)) return configured;
  return *found;
}

}  // namespace vesk::auth_zozi
