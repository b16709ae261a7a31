/*
 * Tests Vendors end to end against the real vendor providers. Each test builds a Vendors over a
 * temporary catalog cache, an environment-backed credential store and a sign-in map that by
 * default holds signed-out zozi and codex entries. ScopedEnv pins the base-URL and key variables a
 * test depends on, because address() reads the live environment. info_of() turns a declaration
 * into the built provider's info and records a failure without stopping the test.
 */
#include "compose/vendors.hpp"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "api-key/api_key_auth.hpp"
#include "credentials/env_store.hpp"
#include "declared/declared_provider.hpp"
#include "provider-codex/catalog.hpp"
#include "provider-codex/codex_provider.hpp"
#include "provider-ollama/ollama_provider.hpp"
#include "provider-zozi/zozi_provider.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::compose {
namespace {

namespace ts = vesk::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config_types::ProviderDeclaration;
using provider_api::WireFormat;

// Sets or unsets one environment variable for its lifetime. On destruction it restores the
// previous value, or unsets the variable if it had none.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets only the name and kind; every other field keeps ProviderDeclaration's defaults.
ProviderDeclaration decl(std::string name, std::optional<std::string> kind = std::nullopt) {
  ProviderDeclaration d;
  d.name = std::move(name);
  d.kind = std::move(kind);
  return d;
}

// An API-key sign-in reading XAI_API_KEY. Its source keeps it off the subscription path, so
// vendors get their API addresses.
std::shared_ptr<const auth_api::AuthProvider> api_key_sign_in() {
  return std::make_shared<api_key::ApiKeyAuth>(*credentials::CredentialRef::make("XAI_API_KEY"),
                                               std::make_shared<credentials::EnvStore>(), api_key::HeaderStyle::Bearer);
}

// Defaults to signed-out zozi and codex sign-ins, which count as subscriptions.
Vendors vendors(SignIns sign_ins = {{"zozi", signed_out("zozi")}, {"codex", signed_out("codex")}}) {
  return Vendors(catalog::CatalogCache(fs::temp_directory_path() / "vesk-vendors-test", 60s),
                 std::make_shared<credentials::EnvStore>(), std::move(sign_ins));
}

// On failure the error is recorded and an empty ProviderInfo is returned, so later expectations
// still run and fail on their own.
provider_api::ProviderInfo info_of(const Vendors& v, const ProviderDeclaration& d) {
  auto provider = v.instance(d);
  EXPECT_TRUE(provider) << (provider ? "" : provider.error().text());
  return provider ? (*provider)->info() : provider_api::ProviderInfo{};
}

TEST(Vendors, TheFourBuiltInRoutesExistWithoutConfiguration) {
  // Unset so the ollama route shows its built-in default address.
  ScopedEnv ollama("OLLAMA_BASE_URL", std::nullopt);
  auto all = declarations_with_builtins({});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all, builtin_defaults());
  auto v = vendors();
  std::vector<std::string> routes;
  for (const auto& d : all) routes.push_back(info_of(v, d).route);
  EXPECT_EQ(routes, (std::vector<std::string>{"zozi", "codex", "anthropic", "ollama"}));
  auto local = info_of(v, all[3]);
  EXPECT_EQ(local.display_name, "Ollama");
  EXPECT_EQ(local.base_url, "http://localhost:11434/v1");
  EXPECT_EQ(local.wire, WireFormat::ChatCompletions);
  EXPECT_FALSE(local.env_key);
}

TEST(Vendors, ConfiguredTablesTakeTheBuiltInKindOfTheirName) {
  // With the variable set, the declared base_url still wins for "ollama", while "local" has none
  // and takes the variable.
  ScopedEnv ollama("OLLAMA_BASE_URL", "http://elsewhere:1/v1");
  auto configured = decl("ollama");
  configured.base_url = "http://mine:11434/v1";
  auto all = declarations_with_builtins({configured, decl("local", "ollama")});
  // Two configured entries plus the three built-ins whose names are unused; the name "ollama" is
  // already taken.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].kind, std::optional<std::string>("ollama"));
  auto v = vendors();
  EXPECT_EQ(info_of(v, all[0]).base_url, "http://mine:11434/v1");
  EXPECT_EQ(info_of(v, all[1]).route, "local");
  EXPECT_EQ(info_of(v, all[1]).base_url, "http://elsewhere:1/v1");

  configured.base_url = "";  // an empty address stays empty: the provider uses the local default
  EXPECT_EQ(info_of(v, declarations_with_builtins({configured})[0]).base_url, "http://localhost:11434/v1");
  // The value is blank after trimming, so the variable is ignored and the default applies.
  ScopedEnv blank("OLLAMA_BASE_URL", "   ");
  EXPECT_EQ(info_of(v, decl("ollama", "ollama")).base_url, "http://localhost:11434/v1");
}

TEST(Vendors, UnknownKindsAreRefusedNamingTheKnownOnes) {
  // Kind matching is case-sensitive: "Ollama" is not "ollama".
  auto r = vendors().instance(decl("mine", "Ollama"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "provider `mine`: unknown kind `Ollama` (known: zozi, codex, anthropic, ollama, openai-compatible)");
  // An openai-compatible declaration with no base_url fails in the declared-provider builder.
  auto missing = vendors().instance(decl("x", "openai-compatible"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "provider `x`: needs a `base_url`, or a `kind` to take one from");
}

TEST(Vendors, SignInDecidesTheVendorAddressAndFormat) {
  // Both are unset so each address below is a built-in constant.
  ScopedEnv xai("XAI_BASE_URL", std::nullopt);
  ScopedEnv openai("OPENAI_BASE_URL", std::nullopt);
  // Signed-out sign-ins count as subscriptions, so zozi gets the subscription URL and Responses.
  auto subscribed = vendors();
  auto zozi = info_of(subscribed, decl("zozi", "zozi"));
  EXPECT_EQ(zozi.base_url, kZoziSubscriptionUrl);
  EXPECT_EQ(zozi.wire, WireFormat::Responses);
  EXPECT_EQ(zozi.auth_key, std::optional<std::string>("zozi"));
  EXPECT_EQ(zozi.env_key, std::optional<std::string>("XAI_API_KEY"));
  EXPECT_EQ(info_of(subscribed, decl("codex", "codex")).base_url, kCodexSubscriptionUrl);
  auto codex_declared = decl("codex", "codex");
  codex_declared.base_url = "https://proxy.example/v1";
  EXPECT_EQ(info_of(subscribed, codex_declared).base_url, "https://proxy.example/v1");

  // With API-key sign-ins, zozi drops to the API URL and Chat Completions. Codex drops to its API
  // URL while still reporting Responses.
  auto keyed = vendors({{"zozi", api_key_sign_in()}, {"codex", api_key_sign_in()}});
  zozi = info_of(keyed, decl("zozi", "zozi"));
  EXPECT_EQ(zozi.base_url, kZoziApiUrl);
  EXPECT_EQ(zozi.wire, WireFormat::ChatCompletions);
  auto codex = info_of(keyed, decl("codex", "codex"));
  EXPECT_EQ(codex.base_url, kCodexApiUrl);
  EXPECT_EQ(codex.wire, WireFormat::Responses);
  EXPECT_EQ(codex.display_name, "ChatGPT");
}

TEST(Vendors, AccountsAreLookedUpByKindAndName) {
  auto work = decl("codex", "codex");
  work.account = "work";
  auto r = vendors().instance(work);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "provider `codex`: no credentials registered for account `work`");
  // Any sign-in registered under "codex/work" satisfies the lookup, even a signed-out one.
  EXPECT_TRUE(vendors({{"codex/work", signed_out("codex")}}).instance(work));
  // An empty sign-in map refuses even the plain zozi route, naming "<active>" as the account.
  auto none = vendors({}).instance(decl("zozi", "zozi"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "provider `zozi`: no credentials registered for account `<active>`");
}

TEST(Vendors, SignedOutVendorsSayWhoToSignInTo) {
  // Building a signed-out provider succeeds; only a request fails, with the sign-in's message
  // behind an authentication prefix.
  auto provider = *vendors().instance(decl("codex", "codex"));
  provider_api::ModelRequest request;
  request.model = "m";
  auto stream = provider->stream(request, {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "authentication failed: not signed in to codex; run `vesk login codex`");
  // The listing cannot be asked for either; the built-in catalog answers.
  EXPECT_EQ(*provider->list_models({}), provider_codex::catalog::builtin());
}

TEST(Vendors, BuildsTheVendorsOwnProviders) {
  ScopedEnv xai("XAI_BASE_URL", std::nullopt);
  ScopedEnv openai("OPENAI_BASE_URL", std::nullopt);
  auto subscribed = vendors();
  auto keyed = vendors({{"zozi", api_key_sign_in()}, {"codex", api_key_sign_in()}});
  // The cast gives null when instance() built some other provider type, which the ASSERT_TRUE
  // lines check before dereferencing.
  auto zozi_of = [](const Vendors& v, const ProviderDeclaration& d) {
    return std::dynamic_pointer_cast<provider_zozi::ZoziProvider>(*v.instance(d));
  };
  auto codex_of = [](const Vendors& v, const ProviderDeclaration& d) {
    return std::dynamic_pointer_cast<provider_codex::CodexProvider>(*v.instance(d));
  };
  ASSERT_TRUE(zozi_of(subscribed, decl("zozi", "zozi")));
  // A subscription and an explicit Responses wire both set omit_limits; an API key on Chat
  // Completions does not.
  EXPECT_TRUE(zozi_of(subscribed, decl("zozi", "zozi"))->wire().omit_limits());
  EXPECT_FALSE(zozi_of(keyed, decl("zozi", "zozi"))->wire().omit_limits());
  auto responses = decl("zozi", "zozi");
  responses.wire = config_types::WireFormat::responses;
  EXPECT_TRUE(zozi_of(keyed, responses)->wire().omit_limits());
  // Web search is off unless the declaration asks for it.
  EXPECT_FALSE(zozi_of(keyed, responses)->web_search());

  ASSERT_TRUE(codex_of(subscribed, decl("codex", "codex")));
  EXPECT_TRUE(codex_of(subscribed, decl("codex", "codex"))->wire().omit_limits());
  auto proxied = decl("codex", "codex");
  proxied.base_url = "https://proxy.example/v1";
  // A declared base_url clears the flag even for a subscription.
  EXPECT_FALSE(codex_of(subscribed, proxied)->wire().omit_limits());
  EXPECT_FALSE(codex_of(keyed, decl("codex", "codex"))->wire().omit_limits());
  auto named = decl("mine", "codex");
  named.display_name = "Work";
  // The declared Chat Completions wire is ignored for codex, which still reports Responses, while
  // the display name is honoured.
  named.wire = config_types::WireFormat::chat_completions;
  EXPECT_EQ(info_of(subscribed, named).display_name, "Work");
  EXPECT_EQ(info_of(subscribed, named).wire, WireFormat::Responses);

  auto searching = decl("zozi", "zozi");
  searching.web_search = config_types::WebSearchConfig{};
  searching.web_search->mode = config_types::WebSearchMode::live;
  EXPECT_TRUE(zozi_of(subscribed, searching)->web_search());
  searching.web_search->mode = config_types::WebSearchMode::cached;
  // Cached search mode is refused when the zozi provider is created. The rfind at 0 checks only
  // that the error text starts with this message.
  auto refused = subscribed.instance(searching);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("invalid request: xAI's hosted search always fetches live, so "
                                         "web_search.mode `cached` cannot be honored here",
                                         0),
            0u);
}

// The key is read from a test variable and the base_url points at a local scripted server, so the
// request the provider sends can be inspected.
TEST(Vendors, AnthropicSendsItsKeyInXApiKey) {
  ts::ScriptedServer server;
  ScopedEnv key("VESK_TEST_ANTHROPIC_KEY", "sk-ant");
  auto d = decl("anthropic", "anthropic");
  d.env_key = "VESK_TEST_ANTHROPIC_KEY";
  d.base_url = server.base_url() + "/v1";
  auto provider = *vendors().instance(d);
  EXPECT_EQ(provider->info().display_name, "Anthropic");
  EXPECT_EQ(provider->info().env_key, std::optional<std::string>("VESK_TEST_ANTHROPIC_KEY"));
  EXPECT_EQ(provider->info().wire, WireFormat::Messages);
  EXPECT_EQ(static_cast<declared::DeclaredProvider&>(*provider).wire().prompt_cache_ttl(),
            provider_api::PromptCacheTtl::five_minutes);
  ts::ModelReply reply;
  reply.parts = {ts::text({"hi"})};
  server.enqueue(ts::messages_stream(reply));
  provider_api::ModelRequest request;
  request.model = "claude";
  request.messages.push_back({protocol::Role::user, {protocol::ContentBlock::text("hi")}});
  auto stream = provider->stream(request, {});
  ASSERT_TRUE(stream) << stream.error().message();
  // Drains the stream before the recorded requests are read.
  while ((*stream)->next()) {
  }
  auto seen = server.requests();
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), std::optional<std::string>("sk-ant"));
  // The key goes only in x-api-key, never as a bearer Authorization header.
  EXPECT_FALSE(seen[0].header("authorization"));
  // No cache for this kind: a failed listing leaves nothing.
  EXPECT_TRUE(provider->list_models({})->empty());
  EXPECT_TRUE(provider->cached_models().empty());

  auto bad = decl("anthropic", "anthropic");
  // A hyphen means the name is not a shell identifier, so instance() fails with the credential
  // reference's reason as the cause.
  bad.env_key = "bad-name";
  auto r = vendors().instance(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the anthropic credential name: invalid credential reference `bad-name`: expected a shell identifier");
  auto chat = decl("anthropic", "anthropic");
  chat.wire = config_types::WireFormat::chat_completions;
  // A one-hour TTL is declared, but on Chat Completions instance() never sets it, and the client
  // reports off.
  chat.prompt_cache_ttl = provider_api::PromptCacheTtl::one_hour;
  EXPECT_EQ(static_cast<declared::DeclaredProvider&>(**vendors().instance(chat)).wire().prompt_cache_ttl(),
            provider_api::PromptCacheTtl::off);
}

TEST(Vendors, SubscriptionIsAnythingButAnApiKey) {
  // An API key is not a subscription; a signed-out vendor and NoAuth both are.
  EXPECT_FALSE(is_subscription(*api_key_sign_in()));
  EXPECT_TRUE(is_subscription(*signed_out("zozi")));
  EXPECT_TRUE(is_subscription(api_key::NoAuth()));
}

}  // namespace
}  // namespace vesk::compose
