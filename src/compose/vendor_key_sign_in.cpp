#include "compose/vendor_key_sign_in.hpp"

#include <fmt/format.h>

namespace vesk::compose {

using auth_api::AuthError;

std::string vendor_key_name(std::string_view vendor) { return vendor == "zozi" ? "XAI_API_KEY" : "OPENAI_API_KEY"; }

VendorKeySignIn::VendorKeySignIn(std::string vendor, std::optional<std::string> account,
                                 std::shared_ptr<credentials::CredentialStore> store)
    : vendor_(std::move(vendor)),
      account_(std::move(account)),
      key_name_(vendor_key_name(vendor_)),
      store_(std::move(store)) {}

auth_api::CredentialSnapshot VendorKeySignIn::snapshot() const {
  if (!has_usable_credential()) return {};
  return {key_name_, "env", {}, {}, {}};
}

bool VendorKeySignIn::has_usable_credential() const {
  auto name = credentials::CredentialRef::make(key_name_);
  if (!name) return false;
  auto key = store_->load(*name);
  return key && key->has_value();
}

std::expected<auth_api::AuthHeaders, AuthError> VendorKeySignIn::headers(support::CancelToken) const {
  auto name = credentials::CredentialRef::make(key_name_);
  if (!name) return std::unexpected(AuthError{AuthError::Store{name.error()}});
  auto key = store_->load(*name);
  if (!key) return std::unexpected(AuthError{AuthError::Store{key.error()}});
  if (!*key) return std::unexpected(AuthError{AuthError::NotConfigured{key_name_}});
  return auth_api::AuthHeaders::bearer(**key);
}

std::expected<void, AuthError> VendorKeySignIn::login(std::shared_ptr<auth_api::LoginUi>, auth_api::LoginOptions,
                                                      support::CancelToken) const {
  return std::unexpected(AuthError{AuthError::Other{
      fmt::format("signing in to {} is not available in this build; export {} instead", vendor_, key_name_)}});
}

}  // namespace vesk::compose
