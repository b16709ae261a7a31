// CredentialStore: named secrets (API keys) as every component reads, saves
// and removes them, and CredentialRef, the validated name of one. The
// composition builds one layered store (layered.hpp) and shares it; API-key
// sign-ins load their key through it on every request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth-api/auth_error.hpp"

namespace vesk::credentials {

using auth_api::StoreError;

// A shell identifier: the same text is the file key, the keychain account and
// the environment variable's name.
class CredentialRef {
 public:
  static std::expected<CredentialRef, StoreError> make(std::string_view text);
  const std::string& str() const { return name_; }
  bool operator==(const CredentialRef&) const = default;

 private:
  explicit CredentialRef(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Where a credential that exists was found: the layer's label and whether
// that layer can be written.
struct CredentialOrigin {
  std::string source;
  bool writable = false;
  bool operator==(const CredentialOrigin&) const = default;
};

// Synchronous; implementations block on the keychain or the file. Values that
// are empty or only white space count as absent in every source.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::optional<std::string>, StoreError> load(const CredentialRef& name) const = 0;
  virtual std::expected<std::optional<CredentialOrigin>, StoreError> describe(const CredentialRef& name) const = 0;
  virtual std::expected<void, StoreError> save(const CredentialRef& name, std::string_view secret) = 0;
  // True when a value was removed.
  virtual std::expected<bool, StoreError> remove(const CredentialRef& name) = 0;
};

// Empty or Unicode white space only.
bool is_blank(std::string_view value);

// Whether the store has a value under `name`. A store that cannot be read
// (a damaged credentials.json) is its error, never "no value": the person
// must learn that the file is broken, not be told to set a key again.
std::expected<bool, StoreError> holds(const CredentialStore& store, const CredentialRef& name);

inline StoreError backend_error(std::string message) { return StoreError{StoreError::Backend{std::move(message)}}; }

}  // namespace vesk::credentials
