// KeyringStore: the credential layer of the user's keychain, one item per
// credential under the store's service (the standard store uses "vesk").
#pragma once

#include <memory>

#include "credentials/credential_store.hpp"
#include "credentials/keychain.hpp"

namespace vesk::credentials {

class KeyringStore final : public CredentialStore {
 public:
  KeyringStore(std::shared_ptr<Keychain> keychain, std::string service)
      : keychain_(std::move(keychain)), service_(std::move(service)) {}

  // Reads the probe item ".vesk-probe": a value or "no entry" means the
  // keychain answers; anything else logs a warning and means it does not.
  bool available() const;

  std::expected<std::optional<std::string>, StoreError> load(const CredentialRef& name) const override;
  std::expected<std::optional<CredentialOrigin>, StoreError> describe(const CredentialRef& name) const override;
  std::expected<void, StoreError> save(const CredentialRef& name, std::string_view secret) override;
  std::expected<bool, StoreError> remove(const CredentialRef& name) override;

 private:
  std::shared_ptr<Keychain> keychain_;
  std::string service_;
};

}  // namespace vesk::credentials
