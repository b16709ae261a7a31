// VendorSignIn: the sign-in of one model vendor whose people sign in with
// OAuth (codex, zozi). One implementation of the rules both vendors share —
// which credential is in use, adopting the vendor tool's own login, browser
// and device-code sign-in, single-flight refresh under the vendor lock, the
// snapshot, logout — driven by a VendorTable that holds what differs. The
// vendor libraries (auth-codex, auth-zozi) build the tables.
//
// Tokens are not kept in memory: every call reads `<home>/auth.<vendor>.json`
// again. The one exception is a refresh whose write failed: its tokens stay
// in this process (a rotated refresh token must not be lost) and are written
// at the next chance.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth-api/auth_provider.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/login_import.hpp"
#include "credentials/vendor_auth.hpp"
#include "oauth/claims.hpp"
#include "oauth/random_token.hpp"
#include "oauth/tokens.hpp"

namespace vesk::oauth {

struct VendorSettings {
  std::string issuer;  // no trailing "/"
  std::string client_id;
  std::string scope;  // the scopes joined by single spaces
  std::chrono::seconds stale_skew{60};
  std::chrono::seconds browser_wait{300};
  std::chrono::seconds slow_down_step{5};
};

// What differs between the vendors. Endpoint functions may look the address
// up (discovery); they never fail, falling back to the configured address.
struct VendorTable {
  std::string id;      // "codex", "zozi": also the document's vendor name
  std::string api_key_name;                      // "OPENAI_API_KEY"
  std::string api_key_label, access_token_label;  // labels of stable_id
  std::string import_warning;     // "ignoring an existing codex CLI login"
  std::string adoption_notice;    // "adopting the existing codex CLI login"
  std::string refresh_warning;    // "chatgpt token refresh failed"
  std::string expired_prefix;     // "the ChatGPT access token expired and could not be renewed: "
  credentials::AuthMode browser_mode = credentials::AuthMode::chatgpt;
  credentials::AuthMode device_mode = credentials::AuthMode::chatgpt;
  // Refresh writes this mode; none keeps the account's own.
  std::optional<credentials::AuthMode> refreshed_mode;
  // A credential without tokens: NotConfigured (true) or "not refreshable".
  bool unrefreshable_is_not_configured = true;

  std::uint16_t port = 0;
  std::string callback_path;
  std::function<std::string(std::uint16_t port)> redirect_uri;
  std::function<std::expected<std::string, auth_api::AuthError>(const std::string& redirect, const Pkce& pkce,
                                                                const std::string& state,
                                                                const support::CancelToken& cancel)>
      authorize_url;
  // The token endpoint for an issuer (none: the configured one).
  std::function<std::string(const std::optional<std::string>& issuer, const support::CancelToken& cancel)>
      token_endpoint;
  std::function<std::string(const support::CancelToken& cancel)> device_endpoint;
  // The refresh request: body and content type for these stored tokens.
  std::function<std::pair<std::string, std::string>(const credentials::AuthTokens& tokens)> refresh_body;
  // The headers of a model request made with an access token.
  std::function<auth_api::AuthHeaders(const std::string& access_token)> token_headers;
};

// SHA-256 of label, a zero byte and the secret, shaped as a version-5 UUID:
// recognises a key or token across runs without storing it.
std::string stable_id(std::string_view label, std::string_view secret);

class VendorSignIn final : public auth_api::AuthProvider {
 public:
  struct Parts {
    VendorTable table;
    VendorSettings settings;
    std::shared_ptr<credentials::CredentialStore> store;
    paths::AbsPath home;
    credentials::Importer importer;
    HttpContext http;
    std::shared_ptr<support::Clock> delay;  // the pause between device-code polls
  };
  explicit VendorSignIn(Parts parts);

  // Set once by the composition, before the provider is shared.
  void select_account(std::optional<std::string> account) { selected_ = std::move(account); }
  const std::optional<std::string>& selected_account() const { return selected_; }

  std::string_view id() const override { return table_.id; }
  auth_api::CredentialSnapshot snapshot() const override;
  bool has_usable_credential() const override;
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken cancel) const override;
  std::expected<void, auth_api::AuthError> login(std::shared_ptr<auth_api::LoginUi> ui, auth_api::LoginOptions options,
                                                 support::CancelToken cancel) const override;
  bool refresh_after_unauthorized(support::CancelToken cancel) const override;
  std::expected<void, auth_api::AuthError> logout() const override;

  // The stored account in use, else the adopted tool login, else nothing.
  std::expected<std::optional<credentials::AuthFile>, auth_api::AuthError> credential() const;
  std::optional<credentials::AuthFile> imported() const;

 private:
  // The key kept in the credential store under the vendor's variable: what
  // is used when no account is, unless an account other than "apikey" is
  // selected (then none).
  std::expected<std::optional<std::string>, auth_api::AuthError> stored_api_key() const;
  std::expected<void, auth_api::AuthError> refresh_once(bool force, const support::CancelToken& cancel) const;
  std::expected<void, auth_api::AuthError> perform_refresh(bool force, const support::CancelToken& cancel) const;
  std::expected<credentials::AuthTokens, auth_api::AuthError> browser_sign_in(auth_api::LoginUi& ui,
                                                                              const support::CancelToken& cancel,
                                                                              bool& fell_back) const;
  std::expected<void, auth_api::AuthError> store_sign_in(credentials::AuthMode mode,
                                                         credentials::AuthTokens tokens) const;
  std::optional<credentials::AuthFile> unsaved() const;
  void write_unsaved() const;
  std::int64_t now() const { return epoch_seconds(*http_.clock); }

  VendorTable table_;
  VendorSettings settings_;
  std::shared_ptr<credentials::CredentialStore> store_;
  credentials::VendorAuthStore documents_;
  credentials::CachedDocument cached_;
  credentials::Importer importer_;
  HttpContext http_;
  std::shared_ptr<support::Clock> delay_;
  std::optional<std::string> selected_;

  mutable std::mutex refresh_mu_;
  mutable std::uint64_t generation_ = 0;             // under refresh_mu_
  mutable std::optional<std::string> last_error_;    // under refresh_mu_
  mutable std::atomic<std::uint64_t> refresh_generation_{0};

  // Refreshed tokens that could not be written yet, and the account they belong to.
  mutable std::mutex unsaved_mu_;
  mutable std::optional<std::pair<std::optional<std::string>, credentials::AuthFile>> unsaved_;
};

}  // namespace vesk::oauth
