/*
 * Builds a model provider from one declaration by switching on its kind. No kind, or
 * "openai-compatible", goes to the declared-provider builder. Zozi and codex look up a registered
 * sign-in, and its credential source picks the default address and wire format. Ollama runs
 * without credentials, and anthropic sends a named key in x-api-key over a WireClient. Addresses
 * come from address(); declarations_with_builtins() prepares the declarations to pass in.
 */
#include "compose/vendors.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "api-key/api_key_auth.hpp"
#include "declared/declared_provider.hpp"
#include "provider-codex/codex_provider.hpp"
#include "provider-ollama/ollama_provider.hpp"
#include "provider-zozi/zozi_provider.hpp"
#include "support/utf8.hpp"
#include "wire/wire_client.hpp"

namespace vesk::compose {

using config_types::ProviderDeclaration;
using provider_api::WireFormat;

namespace {

// A sign-in with no credential whose headers() always fails with a message naming `vesk login
// <vendor>`; it never retries after an unauthorized reply.
class SignedOut final : public auth_api::AuthProvider {
 public:
  explicit SignedOut(std::string vendor) : vendor_(std::move(vendor)) {}
  std::string_view id() const override { return vendor_; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return std::unexpected(auth_api::AuthError{
        auth_api::AuthError::Other{fmt::format("not signed in to {}; run `vesk login {}`", vendor_, vendor_)}});
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }

 private:
  std::string vendor_;
};

}  // namespace

// A declared base_url is returned even when empty. The variable counts only if it is valid UTF-8
// and not all white space, and it is then returned untrimmed. For example, OLLAMA_BASE_URL="   "
// with no base_url yields the default.
std::string Vendors::address(const ProviderDeclaration& declaration, const std::string& variable,
                             std::string_view default_address) {
  if (declaration.base_url) return *declaration.base_url;
  if (const char* value = std::getenv(variable.c_str());
      value != nullptr && support::utf8::is_valid(value) && !support::utf8::trim_white_space(value).empty()) {
    return value;
  }
  return std::string(default_address);
}

std::expected<std::shared_ptr<const auth_api::AuthProvider>, VendorError> Vendors::auth_for(
    const ProviderDeclaration& declaration, std::string_view kind) const {
  // The key comes from auth_key(), so a codex declaration with account "work" finds only an entry
  // under "codex/work", never the plain "codex" one.
  if (auto it = sign_ins_.find(auth_key(declaration, kind)); it != sign_ins_.end()) return it->second;
  return std::unexpected(VendorError{fmt::format("provider `{}`: no credentials registered for account `{}`",
                                                 declaration.name, declaration.account.value_or("<active>")),
                                     std::nullopt});
}

std::expected<std::shared_ptr<provider_api::ModelProvider>, VendorError> Vendors::instance(
    const ProviderDeclaration& d) const {
  // A missing kind is read as openai-compatible; built-in names get their kind earlier, in
  // declarations_with_builtins().
  if (!d.kind || *d.kind == "openai-compatible") {
    auto provider = declared::provider_for_cached(d, store_, cache_);
    if (!provider) return std::unexpected(VendorError{provider.error().message(), std::nullopt});
    return std::move(*provider);
  }
  const std::string& kind = *d.kind;
  if (kind == "zozi" || kind == "codex") {
    auto auth = auth_for(d, kind);
    if (!auth) return std::unexpected(auth.error());
    // A sign-in whose snapshot source is neither "env" nor "apikey" counts as a subscription, and
    // that choice picks the default address below.
    const bool subscription = is_subscription(**auth);
    const config_types::WebSearchConfig web_search = d.web_search.value_or(config_types::WebSearchConfig{});
    if (kind == "zozi") {
      // A declared wire wins; otherwise a subscription speaks Responses and an API key speaks Chat
      // Completions.
      const WireFormat wire = d.wire ? provider_api::wire_format(*d.wire)
                                     : (subscription ? WireFormat::Responses : WireFormat::ChatCompletions);
      provider_zozi::Endpoint endpoint{d.name,
                                       d.display_name.value_or("Zozi"),
                                       auth_key(d, kind),
                                       address(d, "XAI_BASE_URL", subscription ? kZoziSubscriptionUrl : kZoziApiUrl),
                                       web_search,
                                       d.default_model,
                                       wire == WireFormat::Responses,
                                       wire};
      auto provider = provider_zozi::ZoziProvider::create(std::move(*auth), std::move(endpoint), cache_);
      if (!provider) return std::unexpected(VendorError{provider.error().message(), std::nullopt});
      return std::move(*provider);
    }
    // Unlike zozi, codex takes no wire format from the declaration. Its last flag holds only for a
    // subscription left at its default address, so a declared base_url clears it.
    provider_codex::Endpoint endpoint{d.name,
                                      d.display_name.value_or("ChatGPT"),
                                      auth_key(d, kind),
                                      address(d, "OPENAI_BASE_URL", subscription ? kCodexSubscriptionUrl : kCodexApiUrl),
                                      std::string(kCodexClientVersion),
                                      web_search,
                                      subscription && !d.base_url};
    return std::make_shared<provider_codex::CodexProvider>(std::move(*auth), std::move(endpoint), cache_);
  }
  if (kind == "ollama") {
    provider_ollama::Endpoint endpoint{d.name, d.display_name.value_or("Ollama"),
                                       address(d, "OLLAMA_BASE_URL", kOllamaUrl),
                                       d.wire ? provider_api::wire_format(*d.wire) : WireFormat::ChatCompletions};
    // Ollama needs no sign-in entry: it always gets NoAuth, and its wire defaults to Chat
    // Completions.
    return std::make_shared<provider_ollama::OllamaProvider>(std::make_shared<api_key::NoAuth>(), std::move(endpoint),
                                                             cache_);
  }
  if (kind == "anthropic") {
    // The key variable defaults to ANTHROPIC_API_KEY. A name that is not a shell identifier, such
    // as "bad-name", is refused with the reason as the cause.
    auto name = credentials::CredentialRef::make(d.env_key.value_or("ANTHROPIC_API_KEY"));
    if (!name) return std::unexpected(VendorError{"the anthropic credential name", name.error().message()});
    const WireFormat wire = d.wire ? provider_api::wire_format(*d.wire) : WireFormat::Messages;
    const std::string env_key = name->str();
    auto auth = std::make_shared<api_key::ApiKeyAuth>(std::move(*name), store_, api_key::HeaderStyle::XApiKey);
    auto client = wire::WireClient::create(address(d, "ANTHROPIC_BASE_URL", kAnthropicUrl), std::move(auth));
    // Only the Messages wire gets a prompt-cache TTL, defaulting to five minutes; any other wire
    // leaves the client's setting untouched.
    if (wire == WireFormat::Messages) {
      client.set_prompt_cache_ttl(d.prompt_cache_ttl.value_or(provider_api::PromptCacheTtl::five_minutes));
    }
    provider_api::ProviderInfo info;
    info.route = d.name;
    info.display_name = d.display_name.value_or("Anthropic");
    info.base_url = client.base_url();
    info.env_key = env_key;
    info.wire = wire;
    return std::make_shared<declared::DeclaredProvider>(std::move(info), std::move(client), std::nullopt, wire);
  }
  // Kinds compare case-sensitively, so "Ollama" ends here with the list of known kinds.
  return std::unexpected(VendorError{
      declared::DeclarationError{declared::DeclarationError::UnknownKind{d.name, kind, std::string(kKnownKinds)}}
          .message(),
      std::nullopt});
}

std::string auth_key(const ProviderDeclaration& declaration, std::string_view kind) {
  // For example, kind "codex" with account "work" gives "codex/work"; without an account, the key
  // is just "codex".
  return declaration.account ? fmt::format("{}/{}", kind, *declaration.account) : std::string(kind);
}

std::vector<ProviderDeclaration> builtin_defaults() {
  std::vector<ProviderDeclaration> out;
  for (std::string_view name : {"zozi", "codex", "anthropic", "ollama"}) {
    ProviderDeclaration d;
    d.name = std::string(name);
    d.kind = std::string(name);
    out.push_back(std::move(d));
  }
  return out;
}

// Works in two passes. First, a kind-less declaration named like a built-in takes that built-in's
// kind, while an explicit kind is kept. Then each built-in whose name no configured entry uses is
// appended. For example, {ollama, local(kind ollama)} becomes ollama(kind ollama), local, zozi,
// codex, anthropic.
std::vector<ProviderDeclaration> declarations_with_builtins(std::vector<ProviderDeclaration> configured) {
  auto builtins = builtin_defaults();
  for (auto& d : configured) {
    if (d.kind) continue;
    for (const auto& b : builtins) {
      if (b.name == d.name) d.kind = b.kind;
    }
  }
  for (auto& b : builtins) {
    // Matches on name only, so a configured "ollama" of any kind suppresses the built-in ollama
    // route.
    const bool used = std::any_of(configured.begin(), configured.end(), [&](const auto& d) { return d.name == b.name; });
    if (!used) configured.push_back(std::move(b));
  }
  return configured;
}

std::string credential_kind(const auth_api::AuthProvider& auth) { return auth.snapshot().source; }

bool is_subscription(const auth_api::AuthProvider& auth) {
  const std::string kind = credential_kind(auth);
  // Any other source counts as a subscription; the tests find both NoAuth and signed_out() on this
  // side.
  return kind != "env" && kind != "apikey";
}

std::shared_ptr<const auth_api::AuthProvider> signed_out(std::string vendor) {
  return std::make_shared<SignedOut>(std::move(vendor));
}

}  // namespace vesk::compose
