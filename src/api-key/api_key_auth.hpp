// The two simple sign-ins of endpoints reached without an account:
// ApiKeyAuth loads an API key from the credential store on every request and
// sends it as a bearer token or in "x-api-key"; NoAuth sends nothing. The
// vendor table and declared providers build them.
#pragma once

#include <memory>
#include <string>

#include "auth-api/auth_provider.hpp"
#include "credentials/credential_store.hpp"

namespace vesk::api_key {

enum class HeaderStyle : std::uint8_t { Bearer, XApiKey };

class ApiKeyAuth final : public auth_api::AuthProvider {
 public:
  ApiKeyAuth(credentials::CredentialRef name, std::shared_ptr<credentials::CredentialStore> store, HeaderStyle style)
      : name_(std::move(name)), store_(std::move(store)), style_(style) {}

  std::string_view id() const override { return "api-key"; }
  auth_api::CredentialSnapshot snapshot() const override { return {{}, name_.str(), "env", {}, {}}; }
  // True exactly when the store gives a value; a store that cannot be read
  // gives none. Front ends that must say why ask credentials::holds, and
  // headers() carries the store's error to the request.
  bool has_usable_credential() const override;
  // A missing key is NotConfigured naming the credential; a store failure is
  // carried as it is. The key itself never appears in an error.
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken cancel) const override;
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }
  // The key lives outside vesk: both refuse, naming the variable.
  std::expected<void, auth_api::AuthError> login(std::shared_ptr<auth_api::LoginUi> ui, auth_api::LoginOptions options,
                                                 support::CancelToken cancel) const override;
  std::expected<void, auth_api::AuthError> logout() const override;

  // What `vesk login` says for such an endpoint.
  std::string login_refusal() const;
  const credentials::CredentialRef& credential() const { return name_; }

 private:
  credentials::CredentialRef name_;
  std::shared_ptr<credentials::CredentialStore> store_;
  HeaderStyle style_;
};

class NoAuth final : public auth_api::AuthProvider {
 public:
  std::string_view id() const override { return "none"; }
  auth_api::CredentialSnapshot snapshot() const override { return {{}, "none", "none", {}, {}}; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return auth_api::AuthHeaders{};
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }
  std::expected<void, auth_api::AuthError> login(std::shared_ptr<auth_api::LoginUi>, auth_api::LoginOptions,
                                                 support::CancelToken) const override {
    return std::unexpected(auth_api::AuthError{auth_api::AuthError::Other{std::string(kLoginRefusal)}});
  }
  static constexpr std::string_view kLoginRefusal = "this endpoint needs no credentials";
};

}  // namespace vesk::api_key
