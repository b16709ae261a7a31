// Keychain: the platform's per-user secret service as the keychain layer of
// the credential store uses it: one secret per (service, account), read,
// written and removed, every failure reduced to one of seven kinds.
// secret_service_keychain() is the real one on Linux; MemoryKeychain serves
// tests.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::credentials {

enum class KeychainFailure : std::uint8_t {
  platform,
  no_storage_access,
  no_entry,
  not_utf8,
  too_long,
  invalid_attribute,
  ambiguous,
};

// "platform failure", "no storage access", "no entry", …
std::string_view failure_text(KeychainFailure failure);

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual std::expected<std::string, KeychainFailure> read(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual std::expected<void, KeychainFailure> write(std::string_view service, std::string_view account,
                                                     std::string_view secret) = 0;
  // no_entry when there was nothing to remove.
  virtual std::expected<void, KeychainFailure> erase(std::string_view service, std::string_view account) = 0;
  // Whether this machine offers a keychain to ask at all. Where it does not,
  // the file layer is how credentials are kept by design, not a failure.
  virtual bool offered() const { return true; }
};

// The soname the Secret Service keychain opens on its first call.
inline constexpr const char* kSecretServiceLibrary = "libsecret-1.so.0";

// The Secret Service over the session bus, through `library` (libsecret),
// loaded only when a call finds a session bus. Without a session bus, or when
// the library cannot be loaded, every call fails at once with
// no_storage_access, so nothing waits on a bus that is not there and a
// headless run maps nothing of it.
std::shared_ptr<Keychain> secret_service_keychain(std::string library = kSecretServiceLibrary);

// Whether a session bus can be reached: DBUS_SESSION_BUS_ADDRESS is set, or
// the per-user bus socket exists.
bool session_bus_present();

class MemoryKeychain final : public Keychain {
 public:
  std::expected<std::string, KeychainFailure> read(std::string_view service, std::string_view account) override;
  std::expected<void, KeychainFailure> write(std::string_view service, std::string_view account,
                                             std::string_view secret) override;
  std::expected<void, KeychainFailure> erase(std::string_view service, std::string_view account) override;

  // Every later call fails with this kind (a locked or missing keychain).
  void fail_with(std::optional<KeychainFailure> failure);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<KeychainFailure> failure_;
};

}  // namespace vesk::credentials
