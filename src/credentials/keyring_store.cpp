#include "credentials/keyring_store.hpp"
#include "support/logging.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vesk::credentials {

namespace {
StoreError keyring_error(KeychainFailure failure) {
  return backend_error(fmt::format("keyring: {}", failure_text(failure)));
}
}  // namespace

bool KeyringStore::available() const {
  auto probe = keychain_->read(service_, ".vesk-probe");
  if (probe || probe.error() == KeychainFailure::no_entry) return true;
  support::logging::logger("vesk_credentials::keyring_store")->warn("platform keyring unavailable; falling back to the file layer "
               "service={} reason={}",
               service_, failure_text(probe.error()));
  return false;
}

std::expected<std::optional<std::string>, StoreError> KeyringStore::load(const CredentialRef& name) const {
  auto value = keychain_->read(service_, name.str());
  if (!value) {
    if (value.error() == KeychainFailure::no_entry) return std::nullopt;
    return std::unexpected(keyring_error(value.error()));
  }
  if (is_blank(*value)) return std::nullopt;
  return std::move(*value);
}

std::expected<std::optional<CredentialOrigin>, StoreError> KeyringStore::describe(const CredentialRef& name) const {
  auto value = load(name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  return CredentialOrigin{"keyring", true};
}

std::expected<void, StoreError> KeyringStore::save(const CredentialRef& name, std::string_view secret) {
  if (auto written = keychain_->write(service_, name.str(), secret); !written) {
    return std::unexpected(keyring_error(written.error()));
  }
  return {};
}

std::expected<bool, StoreError> KeyringStore::remove(const CredentialRef& name) {
  auto erased = keychain_->erase(service_, name.str());
  if (erased) return true;
  if (erased.error() == KeychainFailure::no_entry) return false;
  return std::unexpected(keyring_error(erased.error()));
}

}  // namespace vesk::credentials
