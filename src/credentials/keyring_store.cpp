#include "credentials/keyring_store.hpp"

#include <cerrno>
#include <cstdio>
#include <expected>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "support/atomic_file.hpp"
#include "support/fd_io.hpp"
#include "support/logging.hpp"

namespace vesk::credentials {

namespace {

constexpr std::string_view kTarget = "vesk_credentials::keyring_store";

StoreError keyring_error(KeychainFailure failure) {
  return backend_error(fmt::format("keyring: {}", failure_text(failure)));
}

// The marker's text, empty when there is none; the errno when it cannot be read.
std::expected<std::string, int> noted_reason(const std::filesystem::path& marker) {
  auto text = support::read_file_to_end(marker.c_str());
  if (!text && text.error() == ENOENT) return std::string();
  return text;
}

}  // namespace

void warn_keyring_unavailable(std::string_view service, KeychainFailure reason) {
  // A plain line for the person, whatever the log's format; the record keeps the fields.
  std::fprintf(stderr, "vesk: %s (%s)\n", std::string(kKeyringUnavailable).c_str(),
               std::string(failure_text(reason)).c_str());
  std::fflush(stderr);
  support::logging::logger(kTarget)->debug("{} service={} reason={}", kKeyringUnavailable, service,
                                           failure_text(reason));
}

std::optional<KeychainFailure> KeyringStore::probe() const {
  auto probe = keychain_->read(service_, ".vesk-probe");
  if (probe || probe.error() == KeychainFailure::no_entry) return std::nullopt;
  return probe.error();
}

bool KeyringStore::available() const {
  const auto failure = probe();
  if (failure) warn_keyring_unavailable(service_, *failure);
  return !failure;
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

KeyringNotice KeyringNotice::in_home(const std::filesystem::path& home) {
  return KeyringNotice(home / "state" / "keyring-unavailable");
}

bool KeyringNotice::unavailable(std::string_view service, KeychainFailure reason) const {
  const std::string_view text = failure_text(reason);
  const auto previous = noted_reason(marker_);
  if (!previous) {
    support::logging::logger(kTarget)->debug("could not read the keyring warning's note: {}",
                                             std::generic_category().message(previous.error()));
  } else if (*previous == text) {
    support::logging::logger(kTarget)->debug("{} service={} reason={}", kKeyringUnavailable, service, text);
    return false;
  }
  warn_keyring_unavailable(service, reason);
  support::AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = true;
  options.sync = false;  // a marker lost to a power cut only means one more warning
  if (auto noted = support::write_atomically(marker_, text, options); !noted) {
    support::logging::logger(kTarget)->debug("could not note the keyring warning: {}", noted.error().message);
  }
  return true;
}

void KeyringNotice::available() const {
  std::error_code ignored;
  std::filesystem::remove(marker_, ignored);
}

}  // namespace vesk::credentials
