// OpenID discovery of the zozi issuer: when an endpoint is left at its
// issuer-derived default, the issuer's `/.well-known/openid-configuration`
// may name another one. Documents are kept an hour per issuer. Discovery
// never fails: any problem means the configured endpoint.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "oauth/tokens.hpp"

namespace vesk::auth_zozi {

struct Document {
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> device_authorization_endpoint;
};

class DiscoveryCache {
 public:
  // The issuer's document (trailing "/" removed), fetched at most once an hour.
  std::optional<Document> document(const oauth::HttpContext& http, const std::string& issuer,
                                   const support::CancelToken& cancel);

 private:
  std::mutex mu_;  // never held across a request
  std::map<std::string, std::pair<Document, support::Clock::time_point>> entries_;
};

enum class Endpoint { authorization, token, device_authorization };

// The configured endpoint unless it is the issuer's default, in which case
// the document's (when it names one that is an https address, or http to a
// loopback host).
std::string resolve_endpoint(DiscoveryCache& cache, const oauth::HttpContext& http, Endpoint which,
                             const std::string& configured, const std::string& issuer,
                             const support::CancelToken& cancel);

}  // namespace vesk::auth_zozi
