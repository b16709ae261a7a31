/*
 * Wraps an ApiKeyAuth bound to the vendor's key variable and forwards headers and usability checks
 * to it. The snapshot is blanked while no key is usable, and login always fails with a message
 * naming the variable to export.
 */
#include "compose/vendor_key_sign_in.hpp"

#include <fmt/format.h>

namespace vesk::compose {

using auth_api::AuthError;

// Every vendor except exactly "zozi" maps to OPENAI_API_KEY, including "codex" and any unexpected
// word.
std::string vendor_key_name(std::string_view vendor) { return vendor == "zozi" ? "XAI_API_KEY" : "OPENAI_API_KEY"; }

VendorKeySignIn::VendorKeySignIn(std::string vendor, std::optional<std::string> account,
                                 std::shared_ptr<credentials::CredentialStore> store)
    : vendor_(std::move(vendor)),
      account_(std::move(account)),
      // Both names are shell identifiers, so the reference is always made.
      key_(*credentials::CredentialRef::make(vendor_key_name(vendor_)), std::move(store),
           api_key::HeaderStyle::Bearer) {}

auth_api::CredentialSnapshot VendorKeySignIn::snapshot() const {
  // Returning the empty snapshot here keeps the source "" rather than whatever ApiKeyAuth reports
  // without a key.
  if (!has_usable_credential()) return {};
  return key_.snapshot();
}

bool VendorKeySignIn::has_usable_credential() const { return key_.has_usable_credential(); }

std::expected<auth_api::AuthHeaders, AuthError> VendorKeySignIn::headers(support::CancelToken cancel) const {
  return key_.headers(std::move(cancel));
}

std::expected<void, AuthError> VendorKeySignIn::login(std::shared_ptr<auth_api::LoginUi>, auth_api::LoginOptions,
                                                      support::CancelToken) const {
  return std::unexpected(AuthError{AuthError::Other{
      fmt::format("signing in to {} is not available in this build; export {} instead", vendor_, key_name())}});
}

}  // namespace vesk::compose
