// The vendor table: which provider each declaration's `kind` becomes, with
// which address, sign-in and wire format, and the four built-in routes
// (zozi, codex, anthropic, ollama) that exist without any configuration. The
// composition root builds one Vendors per composition and registers
// instance(d) for every declaration of declarations_with_builtins().
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth-api/auth_provider.hpp"
#include "catalog/catalog_cache.hpp"
#include "config-types/provider_declaration.hpp"
#include "credentials/credential_store.hpp"
#include "provider-api/provider.hpp"

namespace vesk::compose {

// A message with an optional cause, in the composition's error style.
struct VendorError {
  std::string message;
  std::optional<std::string> cause;
  // "message: cause", or the message alone.
  std::string text() const { return cause ? message + ": " + *cause : message; }
};

inline constexpr std::string_view kKnownKinds = "zozi, codex, anthropic, ollama, openai-compatible";

// Default addresses by kind.
inline constexpr std::string_view kZoziApiUrl = "https://api.x.ai/v1";
inline constexpr std::string_view kZoziSubscriptionUrl = "https://chat.x.ai/v1";
inline constexpr std::string_view kCodexApiUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kCodexSubscriptionUrl = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kAnthropicUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kOllamaUrl = "http://localhost:11434/v1";
// Sent with the codex model listing.
inline constexpr std::string_view kCodexClientVersion = "26.4.0";

using SignIns = std::map<std::string, std::shared_ptr<const auth_api::AuthProvider>, std::less<>>;

class Vendors {
 public:
  Vendors(catalog::CatalogCache cache, std::shared_ptr<credentials::CredentialStore> store, SignIns sign_ins)
      : cache_(std::move(cache)), store_(std::move(store)), sign_ins_(std::move(sign_ins)) {}

  // The declared base_url as it is (even blank); else the variable when set
  // and not blank; else the default.
  static std::string address(const config_types::ProviderDeclaration& declaration, const std::string& variable,
                             std::string_view default_address);
  // The sign-in under the kind, or "kind/account".
  std::expected<std::shared_ptr<const auth_api::AuthProvider>, VendorError> auth_for(
      const config_types::ProviderDeclaration& declaration, std::string_view kind) const;
  std::expected<std::shared_ptr<provider_api::ModelProvider>, VendorError> instance(
      const config_types::ProviderDeclaration& declaration) const;

 private:
  catalog::CatalogCache cache_;
  std::shared_ptr<credentials::CredentialStore> store_;
  SignIns sign_ins_;
};

// The key a zozi or codex declaration's sign-in is registered under: the
// kind, or "kind/account".
std::string auth_key(const config_types::ProviderDeclaration& declaration, std::string_view kind);

// zozi, codex, anthropic, ollama: name and kind only.
std::vector<config_types::ProviderDeclaration> builtin_defaults();

// The configured declarations (a built-in name without `kind` takes the
// built-in's kind), then each built-in whose name none of them uses.
std::vector<config_types::ProviderDeclaration> declarations_with_builtins(
    std::vector<config_types::ProviderDeclaration> configured);

// The source of the credential a sign-in holds (its snapshot's): "env" for an
// API key read through the credential store, "" for none at all.
std::string credential_kind(const auth_api::AuthProvider& auth);
// Anything but an API key ("env", "apikey") counts as a subscription.
bool is_subscription(const auth_api::AuthProvider& auth);

// The stand-in sign-in of a vendor nobody is signed in to: every request is
// refused with a message naming `vesk login <vendor>`.
std::shared_ptr<const auth_api::AuthProvider> signed_out(std::string vendor);

}  // namespace vesk::compose
