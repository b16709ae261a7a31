#include "credentials/layered.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <spdlog/logger.h>

#include "credentials/env_store.hpp"
#include "credentials/file_store.hpp"
#include "credentials/keyring_store.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::credentials {

StoreMode store_mode_from_env() {
  const char* value = std::getenv("VESK_CREDENTIAL_STORE");
  if (value == nullptr || !support::utf8::is_valid(value)) return StoreMode::Auto;
  const std::string_view text(value);
  if (text == "file") return StoreMode::File;
  if (text == "auto") return StoreMode::Auto;
  support::logging::logger("vesk_credentials::layered")
      ->warn("unrecognized VESK_CREDENTIAL_STORE; expected `auto` or `file` value={}", text);
  return StoreMode::Auto;
}

std::expected<std::optional<std::string>, StoreError> LayeredStore::load(const CredentialRef& name) const {
  for (const auto& layer : layers_) {
    auto value = layer.store->load(name);
    if (!value || *value) return value;
  }
  return std::nullopt;
}

std::expected<std::optional<CredentialOrigin>, StoreError> LayeredStore::describe(const CredentialRef& name) const {
  for (const auto& layer : layers_) {
    auto origin = layer.store->describe(name);
    if (!origin) return std::unexpected(origin.error());
    if (*origin) return CredentialOrigin{layer.name, layer.writable};
  }
  return std::nullopt;
}

std::expected<void, StoreError> LayeredStore::save(const CredentialRef& name, std::string_view secret) {
  auto target = std::find_if(layers_.begin(), layers_.end(), [](const Layer& l) { return l.writable; });
  if (target == layers_.end()) return std::unexpected(backend_error("no writable credential layer is configured"));
  for (auto it = layers_.begin(); it != target; ++it) {
    auto origin = it->store->describe(name);
    if (!origin) return std::unexpected(origin.error());
    if (*origin) return std::unexpected(StoreError{StoreError::Shadowed{name.str(), it->name}});
  }
  return target->store->save(name, secret);
}

std::expected<bool, StoreError> LayeredStore::remove(const CredentialRef& name) {
  bool removed = false;
  for (auto& layer : layers_) {
    if (!layer.writable) continue;
    auto r = layer.store->remove(name);
    if (!r) return std::unexpected(r.error());
    removed = removed || *r;
  }
  return removed;
}

std::vector<std::string> LayeredStore::layer_names() const {
  std::vector<std::string> names;
  for (const auto& layer : layers_) names.push_back(layer.name);
  return names;
}

void LayeredStore::repeat_keyring_warning() const {
  if (quiet_keyring_) warn_keyring_unavailable(quiet_keyring_->service, quiet_keyring_->reason);
}

std::unique_ptr<LayeredStore> standard_store_with_mode(std::string service, paths::AbsPath path, StoreMode mode,
                                                       std::shared_ptr<Keychain> keychain) {
  std::vector<Layer> layers;
  std::optional<QuietKeyring> quiet;
  if (mode == StoreMode::Auto && keychain) {
    const auto notice = KeyringNotice::in_home(std::filesystem::path(path.str()).parent_path());
    auto keyring = std::make_unique<KeyringStore>(keychain, std::move(service));
    if (!keychain->offered()) {
      // No keychain on this machine: the file layer is the design here, not
      // something to tell the person of.
      support::logging::logger("vesk_credentials::layered")
          ->debug("no platform keyring on this machine; credentials are kept in the file layer");
    } else if (const auto failure = keyring->probe()) {
      if (!notice.unavailable(keyring->service(), *failure)) quiet = QuietKeyring{keyring->service(), *failure};
    } else {
      notice.available();
      layers.push_back({"keyring", true, std::move(keyring)});
    }
  }
  layers.push_back({"file", true, std::make_unique<FileStore>(std::move(path))});
  layers.push_back({"env", false, std::make_unique<EnvStore>()});
  return std::make_unique<LayeredStore>(std::move(layers), std::move(quiet));
}

}  // namespace vesk::credentials
