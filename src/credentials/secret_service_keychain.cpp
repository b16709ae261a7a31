// The Secret Service keychain. libsecret, and glib under it, is opened with
// dlopen on the first keychain call that finds a session bus: most runs never
// reach the keychain, and mapping those eleven libraries at start-up cost
// every run a sixth of its start-up time. The few declarations the calls
// need are written out below, so the build neither links the library nor
// needs its headers; their layout is the library's stable ABI (soname
// libsecret-1.so.0).
#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "credentials/keychain.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::credentials {

namespace {

struct GError {
  std::uint32_t domain;  // a GQuark
  int code;
  char* message;
};

constexpr int kAttributeString = 0;  // SECRET_SCHEMA_ATTRIBUTE_STRING
constexpr int kSchemaNone = 0;       // SECRET_SCHEMA_NONE
constexpr int kErrorIsLocked = 2;    // SECRET_ERROR_IS_LOCKED
constexpr int kErrorNoSuchObject = 3;  // SECRET_ERROR_NO_SUCH_OBJECT
constexpr const char* kDefaultCollection = "default";

struct SchemaAttribute {
  const char* name;
  int type;
};

struct Schema {
  const char* name;
  int flags;
  SchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};

// The attribute lists are NULL-terminated name/value pairs.
using LookupSync = char* (*)(const Schema*, void* cancellable, GError** error, ...);
using StoreSync = int (*)(const Schema*, const char* collection, const char* label, const char* password,
                          void* cancellable, GError** error, ...);
using ClearSync = int (*)(const Schema*, void* cancellable, GError** error, ...);
using PasswordFree = void (*)(char*);
using ErrorQuark = std::uint32_t (*)();
using ErrorFree = void (*)(GError*);

struct SecretLibrary {
  LookupSync lookup = nullptr;
  StoreSync store = nullptr;
  ClearSync clear = nullptr;
  PasswordFree free_password = nullptr;  // wipes the secret before freeing it
  ErrorQuark error_domain = nullptr;
  ErrorFree free_error = nullptr;
};

template <class F>
bool bind(void* handle, const char* name, F& target) {
  target = reinterpret_cast<F>(::dlsym(handle, name));
  return target != nullptr;
}

// None when the library cannot be opened or lacks a function. The handle is
// never closed: glib keeps threads and registered types that cannot be
// unloaded. g_error_free resolves through the handle because glib is one of
// libsecret's own dependencies.
std::optional<SecretLibrary> open_library(const std::string& name) {
  const auto log = support::logging::logger("vesk_credentials::keychain");
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    log->debug("secret service library not loaded library={} reason={}", name, why != nullptr ? why : "unknown");
    return std::nullopt;
  }
  SecretLibrary lib;
  const bool complete = bind(handle, "secret_password_lookup_sync", lib.lookup) &&
                        bind(handle, "secret_password_store_sync", lib.store) &&
                        bind(handle, "secret_password_clear_sync", lib.clear) &&
                        bind(handle, "secret_password_free", lib.free_password) &&
                        bind(handle, "secret_error_get_quark", lib.error_domain) &&
                        bind(handle, "g_error_free", lib.free_error);
  if (!complete) {
    log->debug("secret service library lacks a function library={}", name);
    return std::nullopt;
  }
  return lib;
}

const Schema* schema() {
  static const Schema kSchema = {
      "dev.vesk.Credential",
      kSchemaNone,
      {
          {"service", kAttributeString},
          {"account", kAttributeString},
          {nullptr, kAttributeString},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

constexpr char* kEnd = nullptr;

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(std::string library) : library_name_(std::move(library)) {}

  std::expected<std::string, KeychainFailure> read(std::string_view service, std::string_view account) override {
    const SecretLibrary* lib = reachable();
    if (lib == nullptr) return std::unexpected(KeychainFailure::no_storage_access);
    const std::string s(service), a(account);
    GError* error = nullptr;
    char* secret = lib->lookup(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), kEnd);
    if (error != nullptr) return std::unexpected(kind_of(*lib, error));
    if (secret == nullptr) return std::unexpected(KeychainFailure::no_entry);
    std::string value(secret);
    lib->free_password(secret);
    if (!support::utf8::is_valid(value)) return std::unexpected(KeychainFailure::not_utf8);
    return value;
  }

  std::expected<void, KeychainFailure> write(std::string_view service, std::string_view account,
                                             std::string_view secret) override {
    const SecretLibrary* lib = reachable();
    if (lib == nullptr) return std::unexpected(KeychainFailure::no_storage_access);
    const std::string s(service), a(account), v(secret);
    const std::string label = "vesk: " + a;
    GError* error = nullptr;
    const int ok = lib->store(schema(), kDefaultCollection, label.c_str(), v.c_str(), nullptr, &error, "service",
                              s.c_str(), "account", a.c_str(), kEnd);
    if (ok == 0 || error != nullptr) return std::unexpected(kind_of(*lib, error));
    return {};
  }

  bool offered() const override { return session_bus_present(); }

  std::expected<void, KeychainFailure> erase(std::string_view service, std::string_view account) override {
    const SecretLibrary* lib = reachable();
    if (lib == nullptr) return std::unexpected(KeychainFailure::no_storage_access);
    const std::string s(service), a(account);
    GError* error = nullptr;
    const int removed = lib->clear(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), kEnd);
    if (error != nullptr) return std::unexpected(kind_of(*lib, error));
    if (removed == 0) return std::unexpected(KeychainFailure::no_entry);
    return {};
  }

 private:
  // The library, once a session bus is there to talk to; the bus is checked
  // first so a headless run never loads anything. Null means unavailable.
  const SecretLibrary* reachable() {
    if (!session_bus_present()) return nullptr;
    std::call_once(loaded_, [this] { library_ = open_library(library_name_); });
    return library_ ? &*library_ : nullptr;
  }

  // The platform's detail (domain, code, text) stays here: only the kind goes on.
  static KeychainFailure kind_of(const SecretLibrary& lib, GError* error) {
    KeychainFailure kind = KeychainFailure::platform;
    if (error != nullptr && error->domain == lib.error_domain()) {
      if (error->code == kErrorIsLocked || error->code == kErrorNoSuchObject) {
        kind = KeychainFailure::no_storage_access;
      }
    }
    if (error != nullptr) lib.free_error(error);
    return kind;
  }

  std::string library_name_;
  std::once_flag loaded_;
  std::optional<SecretLibrary> library_;
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain(std::string library) {
  return std::make_shared<SecretServiceKeychain>(std::move(library));
}

}  // namespace vesk::credentials
