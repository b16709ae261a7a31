/*
 * Reads credentials from environment variables of the same name and refuses every change with a
 * Shadowed error naming "env".
 */
#include "credentials/env_store.hpp"

#include <cstdlib>

#include "support/utf8.hpp"

namespace vesk::credentials {

std::optional<std::string> env_value(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A variable that is set but is not valid UTF-8, or is blank, is treated as unset rather than as
  // an error, so load never fails.
  if (!support::utf8::is_valid(text) || is_blank(text)) return std::nullopt;
  return text;
}

std::expected<std::optional<std::string>, StoreError> EnvStore::load(const CredentialRef& name) const {
  return env_value(name.str());
}

std::expected<std::optional<CredentialOrigin>, StoreError> EnvStore::describe(const CredentialRef& name) const {
  if (!env_value(name.str())) return std::nullopt;
  // Found in the environment but never writable, since save and remove always refuse.
  return CredentialOrigin{"env", false};
}

std::expected<void, StoreError> EnvStore::save(const CredentialRef& name, std::string_view) {
  return std::unexpected(refuse(name));
}

std::expected<bool, StoreError> EnvStore::remove(const CredentialRef& name) { return std::unexpected(refuse(name)); }

StoreError EnvStore::refuse(const CredentialRef& name) { return StoreError{StoreError::Shadowed{name.str(), "env"}}; }

}  // namespace vesk::credentials
