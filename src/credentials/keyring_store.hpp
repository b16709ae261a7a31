// KeyringStore: the credential layer of the user's keychain, one item per
// credential under the store's service (the standard store uses "vesk").
// KeyringNotice says that the keychain is unavailable without repeating it on
// every run of a machine that never has one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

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
  // The same probe without the warning: why the keychain does not answer,
  // none when it does.
  std::optional<KeychainFailure> probe() const;

  const std::string& service() const { return service_; }

  std::expected<std::optional<std::string>, StoreError> load(const CredentialRef& name) const override;
  std::expected<std::optional<CredentialOrigin>, StoreError> describe(const CredentialRef& name) const override;
  std::expected<void, StoreError> save(const CredentialRef& name, std::string_view secret) override;
  std::expected<bool, StoreError> remove(const CredentialRef& name) override;

 private:
  std::shared_ptr<Keychain> keychain_;
  std::string service_;
};

inline constexpr std::string_view kKeyringUnavailable = "platform keyring unavailable; falling back to the file layer";

// Says kKeyringUnavailable with the reason on standard error as a plain line
// ("vesk: … (no storage access)"), and logs it with the service at debug level.
void warn_keyring_unavailable(std::string_view service, KeychainFailure reason);

// The once-per-home rule for that warning. The marker file holds the reason
// last warned about: the same reason again is logged at debug level only, a
// new one is warned about and noted. A keychain that answers removes the
// marker, so losing it later is warned about again. When the marker cannot
// be written the warning is simply given every time.
class KeyringNotice {
 public:
  explicit KeyringNotice(std::filesystem::path marker) : marker_(std::move(marker)) {}

  // The marker in a home directory: <home>/state/keyring-unavailable.
  static KeyringNotice in_home(const std::filesystem::path& home);

  // True when this call gave the warning, false when it was kept at debug.
  bool unavailable(std::string_view service, KeychainFailure reason) const;
  void available() const;

 private:
  std::filesystem::path marker_;
};

}  // namespace vesk::credentials
