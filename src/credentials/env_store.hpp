// EnvStore: the read-only credential layer of the process environment; the
// variable read is the one named exactly like the credential.
#pragma once

#include "credentials/credential_store.hpp"

namespace vesk::credentials {

class EnvStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, StoreError> load(const CredentialRef& name) const override;
  std::expected<std::optional<CredentialOrigin>, StoreError> describe(const CredentialRef& name) const override;
  std::expected<void, StoreError> save(const CredentialRef& name, std::string_view secret) override;
  std::expected<bool, StoreError> remove(const CredentialRef& name) override;

  // What a change asked of the environment gives: the name is shadowed by "env".
  static StoreError refuse(const CredentialRef& name);
};

// The variable's value when it is set, valid UTF-8 and not blank.
std::optional<std::string> env_value(const std::string& variable);

}  // namespace vesk::credentials
