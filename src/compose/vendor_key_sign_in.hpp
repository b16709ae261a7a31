// The codex and zozi sign-ins as this build has them: the vendor's API key
// (OPENAI_API_KEY, XAI_API_KEY) read by name from the credential store. The
// browser and device-code logins of the vendors are not part of this build;
// `login` says so and names the variable to export instead.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api-key/api_key_auth.hpp"
#include "auth-api/auth_provider.hpp"
#include "credentials/credential_store.hpp"

namespace vesk::compose {

class VendorKeySignIn final : public auth_api::AuthProvider {
 public:
  // `vendor` is "zozi" or "codex"; `account` is the declaration's, if any.
  VendorKeySignIn(std::string vendor, std::optional<std::string> account,
                  std::shared_ptr<credentials::CredentialStore> store);

  std::string_view id() const override { return vendor_; }
  // Source "env" while the key is at hand, "" otherwise.
  auth_api::CredentialSnapshot snapshot() const override;
  bool has_usable_credential() const override;
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken cancel) const override;
  std::expected<void, auth_api::AuthError> login(std::shared_ptr<auth_api::LoginUi> ui, auth_api::LoginOptions options,
                                                 support::CancelToken cancel) const override;
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }
  // vesk stores no login of its own for these vendors: nothing to remove.
  std::expected<void, auth_api::AuthError> logout() const override { return {}; }

  const std::string& key_name() const { return key_.credential().str(); }
  const std::optional<std::string>& account() const { return account_; }

 private:
  std::string vendor_;
  std::optional<std::string> account_;
  api_key::ApiKeyAuth key_;  // the vendor's key, sent as a bearer token
};

// The variable a vendor's API key is read from: "XAI_API_KEY", "OPENAI_API_KEY".
std::string vendor_key_name(std::string_view vendor);

}  // namespace vesk::compose
