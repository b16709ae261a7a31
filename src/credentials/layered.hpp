// LayeredStore: the credential store the composition hands out, a stack of
// sources read in order (keychain, credentials.json, environment) of which
// the first writable one takes saves. standard_store_with_mode builds it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials/credential_store.hpp"
#include "credentials/keychain.hpp"
#include "paths/abs_path.hpp"

namespace vesk::credentials {

// Auto: keychain when it answers, then file, then environment. File: the
// keychain is never touched.
enum class StoreMode : std::uint8_t { Auto, File };

// From VESK_CREDENTIAL_STORE: exactly "file" or "auto"; anything else warns
// and gives Auto.
StoreMode store_mode_from_env();

struct Layer {
  std::string name;  // "keyring", "file", "env"
  bool writable = false;
  std::unique_ptr<CredentialStore> store;
};

// Why the standard store left the keychain out, when it said so only at
// debug level because an earlier run in the same home had warned already.
struct QuietKeyring {
  std::string service;
  KeychainFailure reason;
};

class LayeredStore final : public CredentialStore {
 public:
  explicit LayeredStore(std::vector<Layer> layers, std::optional<QuietKeyring> quiet_keyring = std::nullopt)
      : layers_(std::move(layers)), quiet_keyring_(std::move(quiet_keyring)) {}

  std::expected<std::optional<std::string>, StoreError> load(const CredentialRef& name) const override;
  std::expected<std::optional<CredentialOrigin>, StoreError> describe(const CredentialRef& name) const override;
  // Into the first writable layer only, unless a read-only layer in front of
  // it holds the name (Shadowed).
  std::expected<void, StoreError> save(const CredentialRef& name, std::string_view secret) override;
  // From every writable layer; true when any removed a value.
  std::expected<bool, StoreError> remove(const CredentialRef& name) override;

  // The layer names in order, for the doctor report and tests.
  std::vector<std::string> layer_names() const;

  // Gives the keychain warning that this store kept quiet, if any: the doctor
  // report says it on every run.
  void repeat_keyring_warning() const;

 private:
  std::vector<Layer> layers_;
  std::optional<QuietKeyring> quiet_keyring_;
};

// The keychain is probed once here, in Auto mode only. Its warning is given
// once per home: `path` is credentials.json in the home, whose state
// directory keeps the note of it (KeyringNotice::in_home).
std::unique_ptr<LayeredStore> standard_store_with_mode(std::string service, paths::AbsPath path, StoreMode mode,
                                                       std::shared_ptr<Keychain> keychain = secret_service_keychain());

}  // namespace vesk::credentials
