// The zozi vendor's sign-in: its settings and the table of what it does
// differently from the shared OAuth sign-in — endpoints learnt by OpenID
// discovery, a redirect on any free loopback port, a form refresh that names
// the token's principal, and two client headers on every model request.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "auth-zozi/discovery.hpp"
#include "oauth/vendor_sign_in.hpp"

namespace vesk::auth_zozi {

struct ZoziAuthConfig {
  std::string issuer;
  std::string client_id;
  std::vector<std::string> scopes;
  std::string authorization_url;
  std::string token_url;
  std::string device_code_url;
  std::string client_version;
  std::chrono::seconds stale_skew{60};
  std::chrono::seconds browser_wait{300};
  std::chrono::seconds slow_down_step{5};

  static ZoziAuthConfig defaults();
  static ZoziAuthConfig for_issuer(std::string issuer);
  std::string scope_param() const;
};

// The endpoint's query stays in front; the seven pairs follow it.
std::expected<std::string, auth_api::AuthError> authorize_url(const std::string& endpoint,
                                                              const ZoziAuthConfig& config,
                                                              const std::string& redirect, const oauth::Pkce& pkce,
                                                              const std::string& state);

struct ZoziParts {
  std::shared_ptr<credentials::CredentialStore> store;
  paths::AbsPath home;
  credentials::Importer importer = credentials::Importer::from_env();
  std::shared_ptr<support::Clock> clock = std::make_shared<support::SystemClock>();
  std::shared_ptr<support::Clock> delay = nullptr;
  std::shared_ptr<http_client::HttpClient> client = nullptr;
};
std::shared_ptr<oauth::VendorSignIn> make_zozi_auth(ZoziAuthConfig config, ZoziParts parts);

}  // namespace vesk::auth_zozi
