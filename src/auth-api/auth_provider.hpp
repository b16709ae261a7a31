// AuthProvider: one vendor's (or endpoint's) authentication as the request
// layer, the turn loop and the sign-in commands use it: the headers of each
// request, one renewal after the vendor refused the credential, and for the
// vendor sign-ins the person's own login and logout. Shared across threads;
// an implementation guards its own mutable state (a cached token).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth-api/auth_error.hpp"
#include "auth-api/auth_headers.hpp"
#include "auth-api/login_ui.hpp"
#include "support/cancel_token.hpp"

namespace vesk::auth_api {

// The credential in use, described without its secret.
struct CredentialSnapshot {
  std::optional<std::int64_t> expires_at;  // seconds since the Unix epoch; none when unknown or never
  std::string provider;                    // "codex", "zozi", "none", or the API key's name
  std::string source;                      // "env", "none", "apikey", "chatgpt", "oidc", "device-code"; "" when none
  std::optional<std::string> account;      // the token's subject, the account id, or a stable id of the secret
  std::optional<std::string> organization;
  friend bool operator==(const CredentialSnapshot&, const CredentialSnapshot&) = default;
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // "codex", "zozi", "none", "api-key".
  virtual std::string_view id() const = 0;

  virtual CredentialSnapshot snapshot() const { return {}; }

  // True when a credential usable now, without a new sign-in, is at hand.
  virtual bool has_usable_credential() const { return true; }

  // Asked before every request; may renew an expiring token first. An empty
  // list is fine for endpoints that need no credential.
  virtual std::expected<AuthHeaders, AuthError> headers(support::CancelToken cancel) const = 0;

  // Runs the vendor's sign-in, showing addresses and codes only through `ui`,
  // and stores what it obtains. Endpoints without a sign-in refuse.
  virtual std::expected<void, AuthError> login(std::shared_ptr<LoginUi> ui, LoginOptions options,
                                               support::CancelToken cancel) const {
    (void)ui;
    (void)options;
    (void)cancel;
    return std::unexpected(AuthError{AuthError::Other{std::string(id()) + " has no sign-in"}});
  }

  // After the vendor refused the credential: true when a fresh one is now in
  // place and the request may be sent once more. Renewal failures only make
  // the answer false; providers without renewable credentials answer false.
  virtual bool refresh_after_unauthorized(support::CancelToken cancel) const = 0;

  // Removes the credentials vesk stores for this vendor; nothing to remove is
  // success.
  virtual std::expected<void, AuthError> logout() const { return {}; }
};

}  // namespace vesk::auth_api
