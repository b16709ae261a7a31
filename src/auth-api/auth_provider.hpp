// AuthProvider: one vendor's (or endpoint's) authentication as the request
// layer and the turn loop use it: the headers of each request, and one renewal
// after the vendor refused the credential. Shared across threads; an
// implementation guards its own mutable state (a cached token).
#pragma once

#include <expected>
#include <string_view>

#include "auth-api/auth_error.hpp"
#include "auth-api/auth_headers.hpp"
#include "support/cancel_token.hpp"

namespace vesk::auth_api {

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // "codex", "zozi", "none", "api-key".
  virtual std::string_view id() const = 0;

  // Asked before every request; may renew an expiring token first. An empty
  // list is fine for endpoints that need no credential.
  virtual std::expected<AuthHeaders, AuthError> headers(support::CancelToken cancel) const = 0;

  // After the vendor refused the credential: true when a fresh one is now in
  // place and the request may be sent once more. Renewal failures only make
  // the answer false; providers without renewable credentials answer false.
  virtual bool refresh_after_unauthorized(support::CancelToken cancel) const = 0;
};

}  // namespace vesk::auth_api
