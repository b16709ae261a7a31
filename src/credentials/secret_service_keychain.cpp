// The Secret Service keychain. Kept in its own file: it is the only one that
// sees glib and libsecret headers.
#include <libsecret/secret.h>

#include "credentials/keychain.hpp"
#include "support/utf8.hpp"

namespace vesk::credentials {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "dev.vesk.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// The platform's detail (domain, code, text) stays here: only the kind goes on.
KeychainFailure kind_of(GError* error) {
  KeychainFailure kind = KeychainFailure::platform;
  if (error != nullptr && error->domain == SECRET_ERROR) {
    if (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
      kind = KeychainFailure::no_storage_access;
    }
  }
  if (error != nullptr) g_error_free(error);
  return kind;
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<std::string, KeychainFailure> read(std::string_view service, std::string_view account) override {
    if (!session_bus_present()) return std::unexpected(KeychainFailure::no_storage_access);
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(kind_of(error));
    if (secret == nullptr) return std::unexpected(KeychainFailure::no_entry);
    std::string value(secret);
    secret_password_free(secret);
    if (!support::utf8::is_valid(value)) return std::unexpected(KeychainFailure::not_utf8);
    return value;
  }

  std::expected<void, KeychainFailure> write(std::string_view service, std::string_view account,
                                             std::string_view secret) override {
    if (!session_bus_present()) return std::unexpected(KeychainFailure::no_storage_access);
    const std::string s(service), a(account), v(secret);
    const std::string label = "vesk: " + a;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                                   nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                                   nullptr);
    if (!ok || error != nullptr) return std::unexpected(kind_of(error));
    return {};
  }

  std::expected<void, KeychainFailure> erase(std::string_view service, std::string_view account) override {
    if (!session_bus_present()) return std::unexpected(KeychainFailure::no_storage_access);
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(kind_of(error));
    if (!removed) return std::unexpected(KeychainFailure::no_entry);
    return {};
  }
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace vesk::credentials
