// An in-memory credential store for the command layer's tests.
#pragma once

#include <map>
#include <string>

#include "credentials/credential_store.hpp"

namespace vesk::cli::testing {

// Map-backed CredentialStore whose public `values` tests can seed and inspect directly; none of
// its operations ever returns a StoreError.
class MapStore final : public credentials::CredentialStore {
 public:
  std::map<std::string, std::string> values;

  std::expected<std::optional<std::string>, credentials::StoreError> load(
      const credentials::CredentialRef& name) const override {
    auto it = values.find(name.str());
    // A name never saved is an empty optional, which callers read as "nothing stored" rather than
    // as a failure.
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::optional<credentials::CredentialOrigin>, credentials::StoreError> describe(
      const credentials::CredentialRef&) const override {
    // No origin is reported for any name, whether or not it is stored.
    return std::nullopt;
  }
  std::expected<void, credentials::StoreError> save(const credentials::CredentialRef& name,
                                                    std::string_view secret) override {
    values[name.str()] = std::string(secret);
    return {};
  }
  std::expected<bool, credentials::StoreError> remove(const credentials::CredentialRef& name) override {
    // True only when the name was present; removing an absent name still succeeds, with false.
    return values.erase(name.str()) > 0;
  }
};

}  // namespace vesk::cli::testing
