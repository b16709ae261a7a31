/*
 * Implements the two sign-in actions of an API-key endpoint. headers loads the key from the store
 * on every call and sends it as a bearer token or as "x-api-key". login and logout always refuse,
 * naming the environment variable the key comes from.
 */
#include "api-key/api_key_auth.hpp"

#include <fmt/format.h>

namespace vesk::api_key {

using auth_api::AuthError;
using auth_api::AuthHeaders;

std::expected<AuthHeaders, AuthError> ApiKeyAuth::headers(support::CancelToken) const {
  auto key = store_->load(name_);
  // A failed load becomes a Store error, and an empty result becomes NotConfigured naming the
  // credential, so the key never appears in an error.
  if (!key) return std::unexpected(AuthError{AuthError::Store{key.error()}});
  if (!*key) return std::unexpected(AuthError{AuthError::NotConfigured{name_.str()}});
  if (style_ == HeaderStyle::Bearer) return AuthHeaders::bearer(**key);
  return AuthHeaders{}.with("x-api-key", std::move(**key));
}

bool ApiKeyAuth::has_usable_credential() const {
  auto held = credentials::holds(*store_, name_);
  // A store that cannot be read counts as having no credential.
  return held && *held;
}

std::expected<void, AuthError> ApiKeyAuth::login(std::shared_ptr<auth_api::LoginUi>, auth_api::LoginOptions,
                                                 support::CancelToken) const {
  return std::unexpected(AuthError{AuthError::Other{login_refusal()}});
}

std::expected<void, AuthError> ApiKeyAuth::logout() const {
  return std::unexpected(
      AuthError{AuthError::Other{fmt::format("nothing stored: unset `{}` to remove this credential", name_.str())}});
}

std::string ApiKeyAuth::login_refusal() const {
  return fmt::format(
      "this endpoint authenticates with the `{}` environment variable; export it rather than running `vesk login`",
      name_.str());
}

}  // namespace vesk::api_key
