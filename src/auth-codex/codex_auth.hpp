// The codex vendor's sign-in (ChatGPT accounts): its settings and the table
// of what it does differently from the shared OAuth sign-in — a fixed
// loopback port with a host-name redirect, an authorization address with the
// vendor's extra parameters, and a JSON refresh request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oauth/vendor_sign_in.hpp"

namespace vesk::auth_codex {

struct CodexAuthConfig {
  std::string issuer;
  std::string client_id;
  std::vector<std::string> scopes;
  std::string authorization_url;
  std::string token_url;
  std::string device_code_url;
  std::string originator;
  std::chrono::seconds stale_skew{60};
  std::chrono::seconds browser_wait{300};
  std::chrono::seconds slow_down_step{5};
  std::uint16_t port = 1455;

  static CodexAuthConfig defaults();
  // Every endpoint under this issuer (no trailing "/").
  static CodexAuthConfig for_issuer(std::string issuer);
  std::string scope_param() const;
  // The refresh endpoint for a stored account's issuer.
  std::string token_endpoint_for(const std::optional<std::string>& issuer) const;
};

std::expected<std::string, auth_api::AuthError> authorize_url(const CodexAuthConfig& config,
                                                              const std::string& redirect, const oauth::Pkce& pkce,
                                                              const std::string& state);

oauth::VendorTable codex_table(const CodexAuthConfig& config);

struct CodexParts {
  std::shared_ptr<credentials::CredentialStore> store;
  paths::AbsPath home;
  credentials::Importer importer = credentials::Importer::from_env();
  std::shared_ptr<support::Clock> clock = std::make_shared<support::SystemClock>();
  std::shared_ptr<support::Clock> delay = nullptr;  // the clock when none
  std::shared_ptr<http_client::HttpClient> client = nullptr;  // a default client when none
};
std::shared_ptr<oauth::VendorSignIn> make_codex_auth(CodexAuthConfig config, CodexParts parts);

}  // namespace vesk::auth_codex
