/*
 * Exercises provider_for_cached, normalize_proxy, is_openrouter and DeclaredProvider's streaming
 * and model listing against scripted local HTTP servers, a TLS test server, a credential file and
 * a model-list cache in a temporary directory. Fixture builds each provider from a
 * ProviderDeclaration made by local(), and ScopedEnv sets or clears the environment variables a
 * case reads, restoring them afterwards. Tests then check what the server received (path, target,
 * headers, body), what the listing returned and what was logged.
 */
#include "declared/declared_provider.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials/env_store.hpp"
#include "credentials/file_store.hpp"
#include "credentials/layered.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::declared {
namespace {

namespace ts = vesk::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config_types::ProviderDeclaration;
using provider_api::ModelInfo;
using provider_api::WireFormat;

// Environment variables are process-wide, so every value set here is undone when the scope ends
// and cannot reach a later test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    // A nullopt value unsets the variable, which is how a case makes a key absent rather than
    // empty.
    value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
  }
  // If the variable had no value before, it is unset again rather than left empty.
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using CapturedLog = support::logging::LogCapture;

// Members are initialised in declaration order, so tmp must stay first: the store and the cache
// both take paths under tmp.path(). The cache holds entries for 3600 seconds.
struct Fixture {
  ts::TempDir tmp;
  std::shared_ptr<credentials::CredentialStore> store = credentials::standard_store_with_mode(
      "vesk", *paths::AbsPath::try_from((tmp.path() / "credentials.json").string()), credentials::StoreMode::File);
  catalog::CatalogCache cache{tmp.path() / "cache/models", 3600s};

  // EXPECT rather than ASSERT lets a refused build report its message and hand back nullptr to the
  // caller.
  std::shared_ptr<provider_api::ModelProvider> build(const ProviderDeclaration& d) {
    auto provider = provider_for_cached(d, store, cache);
    EXPECT_TRUE(provider) << (provider ? "" : provider.error().message());
    return provider ? *provider : nullptr;
  }
};

// The name "local" is also the route under which the model-list cache keys its entries, which the
// fallback tests rely on when they write a stale entry under "local".
ProviderDeclaration local(const std::string& base_url) {
  ProviderDeclaration d;
  d.name = "local";
  d.base_url = base_url;
  return d;
}

provider_api::ModelRequest hello_request() {
  provider_api::ModelRequest r;
  r.model = "m";
  r.messages.push_back({protocol::Role::user, {protocol::ContentBlock::text("hi")}});
  return r;
}

// Drains the stream, one debug form per line, so a test can search for a single delta in the text.
std::string streamed_text(provider_api::ChunkStream& stream) {
  std::string out;
  while (auto item = stream.next()) out += provider_api::debug_form(*item) + "\n";
  return out;
}

ts::ModelReply hello_reply() {
  ts::ModelReply reply;
  reply.parts = {ts::text({"Hel", "lo"})};
  return reply;
}

// Uses an EnvStore and a throwaway cache and returns either "built" or the refusal text, so each
// table case compares a single string.
std::string message_of(const ProviderDeclaration& d) {
  ts::TempDir tmp;
  auto store = std::make_shared<credentials::EnvStore>();
  auto provider = provider_for_cached(d, store, catalog::CatalogCache(tmp.path(), 60s));
  return provider ? std::string("built") : provider.error().message();
}

// Each wire format gets a fresh fixture and server; only the request path and the
// anthropic-version header are expected to differ between them.
TEST(DeclaredProvider, StreamsInEachWireFormatWithTheKeyItsKindNeeds) {
  struct Case {
    config_types::WireFormat wire;
    std::string path;
  };
  for (const Case& c : {Case{config_types::WireFormat::chat_completions, "/v1/chat/completions"},
                        Case{config_types::WireFormat::responses, "/v1/responses"},
                        Case{config_types::WireFormat::messages, "/v1/messages"}}) {
    Fixture f;
    ts::ScriptedServer server;
    ScopedEnv key("VESK_TEST_LOCAL_KEY", "sk-local");
    ScopedEnv team("VESK_TEST_TEAM", "blue");
    // The trailing slash in "/v1/" must not be doubled in the request path, yet info() keeps the
    // base URL exactly as declared.
    auto d = local(server.base_url() + "/v1/");
    d.wire = c.wire;
    d.env_key = "VESK_TEST_LOCAL_KEY";
    // The "env:" prefix is matched case-sensitively, so "ENV:NOPE" is sent as a literal value and
    // no variable is read.
    d.headers = {{"X-Team", "env:VESK_TEST_TEAM"}, {"x-literal", "ENV:NOPE"}};
    auto provider = f.build(d);
    ASSERT_TRUE(provider);
    switch (c.wire) {
      case config_types::WireFormat::chat_completions: server.enqueue(ts::chat_completions_stream(hello_reply())); break;
      case config_types::WireFormat::responses: server.enqueue(ts::responses_stream(hello_reply())); break;
      case config_types::WireFormat::messages: server.enqueue(ts::messages_stream(hello_reply())); break;
    }
    auto stream = provider->stream(hello_request(), {});
    ASSERT_TRUE(stream) << stream.error().message();
    // The reply is split into "Hel" and "lo"; finding the second delta shows the whole stream was
    // read through.
    EXPECT_NE(streamed_text(**stream).find("TextDelta(\"lo\")"), std::string::npos);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].header("authorization"), std::optional<std::string>("Bearer sk-local"));
    EXPECT_EQ(seen[0].header("x-team"), std::optional<std::string>("blue"));
    EXPECT_EQ(seen[0].header("x-literal"), std::optional<std::string>("ENV:NOPE"));
    // Only the Messages format adds anthropic-version.
    EXPECT_EQ(seen[0].header("anthropic-version").has_value(), c.wire == config_types::WireFormat::messages);
    EXPECT_EQ(provider->info().base_url, server.base_url() + "/v1/");
    EXPECT_EQ(provider->info().env_key, std::optional<std::string>("VESK_TEST_LOCAL_KEY"));
  }
}

// With no env_key the provider uses NoAuth, and the display name falls back to the route.
TEST(DeclaredProvider, WithoutEnvKeyRequestsCarryNoCredential) {
  Fixture f;
  ts::ScriptedServer server;
  auto provider = f.build(local(server.base_url()));
  server.enqueue(ts::chat_completions_stream(hello_reply()));
  auto stream = provider->stream(hello_request(), {});
  ASSERT_TRUE(stream);
  streamed_text(**stream);
  EXPECT_FALSE(server.requests()[0].header("authorization"));
  EXPECT_FALSE(provider->info().env_key);
  EXPECT_EQ(provider->info().display_name, "local");
}

// The key is looked up when a request is made, not at build time, so the build succeeds; the
// stream is then refused as Unauthorized, names the variable, and nothing reaches the server.
TEST(DeclaredProvider, AKeyMissingEverywhereFailsTheRequestNamingIt) {
  Fixture f;
  ts::ScriptedServer server;
  ScopedEnv key("VESK_TEST_ABSENT_KEY", std::nullopt);
  auto d = local(server.base_url());
  d.env_key = "VESK_TEST_ABSENT_KEY";
  auto stream = f.build(d)->stream(hello_request(), {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, provider_api::ProviderError::Unauthorized);
  EXPECT_NE(stream.error().message().find("VESK_TEST_ABSENT_KEY"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

// A key saved in the credential file wins over the same name in the environment.
TEST(DeclaredProvider, TheKeyComesFromTheCredentialFileBeforeTheEnvironment) {
  Fixture f;
  ts::ScriptedServer server;
  ScopedEnv key("VESK_TEST_LOCAL_KEY", "from-env");
  ASSERT_TRUE(f.store->save(*credentials::CredentialRef::make("VESK_TEST_LOCAL_KEY"), "from-file"));
  auto d = local(server.base_url());
  d.env_key = "VESK_TEST_LOCAL_KEY";
  server.enqueue(ts::chat_completions_stream(hello_reply()));
  auto stream = f.build(d)->stream(hello_request(), {});
  ASSERT_TRUE(stream);
  streamed_text(**stream);
  EXPECT_EQ(server.requests()[0].header("authorization"), std::optional<std::string>("Bearer from-file"));
}

// Each case expects the first check in provider_for_cached's order to fail, not any later one.
TEST(DeclaredProvider, ConstructionRefusesInAFixedOrder) {
  ScopedEnv unset("VESK_TEST_UNSET", std::nullopt);
  ScopedEnv empty("VESK_TEST_EMPTY", "");
  struct Case {
    std::function<void(ProviderDeclaration&)> edit;
    std::string message;
  };
  // The first case also drops base_url, yet the credential-name check comes first. The CA case
  // carries a bad proxy too, and the CA file is checked before it. Headers are visited in byte
  // order, so "A-h" (0x41) is reported before "b-h" (0x62). A variable set to the empty string
  // counts as set. An unset proxy-password variable still builds, sending an empty password.
  // "OK_KEY" builds because keys are only looked up per request.
  const Case cases[] = {
      {[](auto& d) { d.env_key = "1KEY"; d.base_url.reset(); }, "provider `p`: `1KEY` is not a usable credential name"},
      {[](auto& d) { d.env_key = "MY-KEY"; }, "provider `p`: `MY-KEY` is not a usable credential name"},
      {[](auto& d) { d.env_key = ""; }, "provider `p`: `` is not a usable credential name"},
      {[](auto& d) { d.env_key = "K\xc3\xa9Y"; }, "provider `p`: `K\xc3\xa9Y` is not a usable credential name"},
      {[](auto& d) { d.base_url.reset(); }, "provider `p`: needs a `base_url`, or a `kind` to take one from"},
      {[](auto& d) { d.ca_cert_path = "/nonexistent/ca.pem"; d.proxy = "ftp://x"; },
       "provider `p`: could not load CA certificate `/nonexistent/ca.pem`: No such file or directory"},
      {[](auto& d) { d.proxy = "ftp://proxy:21"; }, "provider `p`: invalid proxy `ftp://proxy:21`: unsupported proxy scheme `ftp`"},
      {[](auto& d) { d.headers = {{"AuThOrIzAtIoN", "x"}}; }, "provider `p`: `headers` may not set `AuThOrIzAtIoN`, which is reserved for the provider's credential"},
      {[](auto& d) { d.headers = {{"x-h", "env:VESK_TEST_UNSET"}}; }, "provider `p`: header `x-h` names environment variable `VESK_TEST_UNSET`, which is not set"},
      {[](auto& d) { d.headers = {{"x-h", "env:"}}; }, "provider `p`: header `x-h` names environment variable ``, which is not set"},
      {[](auto& d) { d.headers = {{"b-h", "env:VESK_TEST_UNSET"}, {"A-h", "env:VESK_TEST_UNSET"}}; }, "provider `p`: header `A-h` names environment variable `VESK_TEST_UNSET`, which is not set"},
      {[](auto& d) { d.headers = {{"x-api-key", "k"}, {"x-e", "env:VESK_TEST_EMPTY"}}; d.env_key = "OK_KEY"; }, "built"},
      {[](auto& d) { d.proxy = "127.0.0.1:3128"; d.proxy_username = "u"; d.proxy_password_env_key = "VESK_TEST_UNSET"; }, "built"},
  };
  for (const auto& c : cases) {
    ProviderDeclaration d;
    d.name = "p";
    // Nothing is ever sent to this address; only construction is checked.
    d.base_url = "http://127.0.0.1:1";
    c.edit(d);
    EXPECT_EQ(message_of(d), c.message);
  }
}

TEST(DeclaredProvider, ProxyAddressesAreCompletedByScheme) {
  EXPECT_EQ(*normalize_proxy("127.0.0.1:3128"), "http://127.0.0.1:3128");
  EXPECT_EQ(*normalize_proxy("proxy.internal:8080"), "http://proxy.internal:8080");
  EXPECT_EQ(*normalize_proxy("socks5h://proxy"), "socks5h://proxy:1080");
  EXPECT_EQ(*normalize_proxy("socks5://proxy:9050"), "socks5://proxy:9050");
  EXPECT_FALSE(normalize_proxy(""));
}

// The scripted server plays the proxy, so it sees the absolute-form target meant for
// vendor.invalid, together with the Basic credential built from the user name and the password
// read from the variable.
TEST(DeclaredProvider, RequestsGoThroughTheDeclaredProxyWithItsCredentials) {
  Fixture f;
  ts::ScriptedServer proxy;
  ScopedEnv password("VESK_TEST_PROXY_PASSWORD", "s3cret");
  auto d = local("http://vendor.invalid/v1");
  d.proxy = proxy.base_url();
  d.proxy_username = "me";
  d.proxy_password_env_key = "VESK_TEST_PROXY_PASSWORD";
  proxy.enqueue(ts::ScriptedResponse::status(200, R"({"data":[{"id":"m"}]})"));
  auto models = f.build(d)->list_models({});
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://vendor.invalid/v1/models");
  EXPECT_EQ(seen[0].header("proxy-authorization"), std::optional<std::string>("Basic bWU6czNjcmV0"));
}

// The first build does not trust the test CA, so listing falls back to what is on hand, which is
// nothing. The second build trusts the CA file, and the provider is renamed so it gets its own
// route in the shared cache.
TEST(DeclaredProvider, TheCaFileAddsToTheTrustedRoots) {
  Fixture f;
  auto certs = ts::make_test_certificates(f.tmp.path().string(), "a");
  ts::TlsTestServer server(certs, R"({"data":[{"id":"tls-model"}]})");
  auto d = local(server.base_url());
  auto without = f.build(d)->list_models({});
  EXPECT_TRUE(without->empty());  // the test CA is not trusted by default
  d.ca_cert_path = certs.ca_file;
  d.name = "local-tls";
  auto with = f.build(d)->list_models({});
  ASSERT_EQ(with->size(), 1u);
  EXPECT_EQ((*with)[0].id, "tls-model");
}

// Only the exact host matches, in any case and on any port. A subdomain, the name appearing in the
// path, or the name used as user info before "@" does not match, while a percent-encoded host is
// decoded before comparing.
TEST(DeclaredProvider, OpenRouterGetsAttributionAndTheSessionId) {
  EXPECT_TRUE(is_openrouter("https://openrouter.ai/api/v1"));
  EXPECT_TRUE(is_openrouter("https://OpenRouter.AI:8443/api/v1"));
  EXPECT_FALSE(is_openrouter("https://eu.openrouter.ai/api/v1"));
  EXPECT_FALSE(is_openrouter("https://example.com/openrouter.ai"));
  EXPECT_FALSE(is_openrouter("not a url"));
  EXPECT_TRUE(is_openrouter("https://%6fpenrouter.ai/api/v1"));  // the host is decoded
  EXPECT_FALSE(is_openrouter("https://openrouter.ai@example.com/api/v1"));  // a user name, not the host

  Fixture f;
  auto d = local("https://openrouter.ai/api/v1");
  // The declared "x-title" replaces the attribution X-Title, case-insensitively, and is appended
  // after HTTP-Referer.
  d.headers = {{"x-title", "mine"}};
  auto provider = f.build(d);
  auto& declared = static_cast<DeclaredProvider&>(*provider);
  EXPECT_EQ(declared.wire().extra_headers(),
            (http_client::HttpHeaders{{"HTTP-Referer", std::string(kHomePage)}, {"x-title", "mine"}}));
  auto plain = f.build(local("https://api.example.com/v1"));
  EXPECT_TRUE(static_cast<DeclaredProvider&>(*plain).wire().extra_headers().empty());
}

// Messages defaults to five minutes and takes a declared value; for chat completions a declared
// one_hour is ignored and the client's lifetime stays off.
TEST(DeclaredProvider, PromptCacheLifetimeAppliesToTheMessagesFormatOnly) {
  Fixture f;
  auto d = local("http://127.0.0.1:1");
  d.wire = config_types::WireFormat::messages;
  EXPECT_EQ(static_cast<DeclaredProvider&>(*f.build(d)).wire().prompt_cache_ttl(),
            provider_api::PromptCacheTtl::five_minutes);
  d.prompt_cache_ttl = provider_api::PromptCacheTtl::off;
  EXPECT_EQ(static_cast<DeclaredProvider&>(*f.build(d)).wire().prompt_cache_ttl(), provider_api::PromptCacheTtl::off);
  d.wire = config_types::WireFormat::chat_completions;
  d.prompt_cache_ttl = provider_api::PromptCacheTtl::one_hour;
  EXPECT_EQ(static_cast<DeclaredProvider&>(*f.build(d)).wire().prompt_cache_ttl(), provider_api::PromptCacheTtl::off);
}

// The first call fetches and stores the list; the second is served from the fresh cache entry, so
// the server sees one request, and cached_models returns the same list.
TEST(DeclaredProvider, ListsOnceAndServesTheCacheWithinItsLifetime) {
  Fixture f;
  ts::ScriptedServer server;
  auto provider = f.build(local(server.base_url() + "/v1"));
  server.enqueue_for("/v1/models", ts::ScriptedResponse::status(
                                       200, R"({"object":"list","data":[{"id":"a","context_length":32768},
                                                {"id":"b","display_name":"B","input_modalities":["Image"]}]})"));
  auto first = provider->list_models({});
  ASSERT_EQ(first->size(), 2u);
  // With no display_name the id is used in its place, and context_length fills the context size.
  EXPECT_EQ((*first)[0], (ModelInfo{"a", "a", std::nullopt, 32768, std::nullopt, true, false, {}, std::nullopt}));
  EXPECT_FALSE((*first)[1].supports_vision);
  auto second = provider->list_models({});
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(provider->cached_models(), *first);
}

// A second CatalogCache on the same directory writes the entry with a clock two hours back, beyond
// the 3600-second lifetime, so the provider loads it as stale.
TEST(DeclaredProvider, AFailedListingFallsBackOnWhatIsOnHandAndLogsIt) {
  Fixture f;
  ts::ScriptedServer server;
  auto provider = f.build(local(server.base_url()));
  // A stale entry: stored an hour and more ago.
  catalog::CatalogCache old(f.cache.dir(), 3600s,
                            std::make_shared<support::FakeClock>(std::chrono::steady_clock::time_point{},
                                                                 std::chrono::system_clock::now() - 2h));
  const std::vector<ModelInfo> stale = {{"old", "old", std::nullopt, std::nullopt, std::nullopt, true, false, {}, std::nullopt}};
  old.store("local", stale);

  CapturedLog log;
  server.enqueue_for("/models", ts::ScriptedResponse::status(401, R"({"error":"bad key"})"));
  // A 401 is a failed fetch: the stale list is returned and one debug line records the route and
  // the error text.
  EXPECT_EQ(*provider->list_models({}), stale);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(),
            "debug vesk::declared: could not list models; using what is on hand route=local error=authentication failed: bad key");

  // An entry without an id makes the reply undecodable, which is also a failure that falls back on
  // the stale list.
  server.enqueue_for("/models", ts::ScriptedResponse::status(200, R"({"data":[{"display_name":"no id"}]})"));
  EXPECT_EQ(*provider->list_models({}), stale);
  EXPECT_NE(log.lines().back().find("undecodable model list: missing field `id`"), std::string::npos);

  const auto before = log.lines().size();
  // An empty list is not a failure, so nothing is logged; it is not stored either, and the stale
  // list comes back.
  server.enqueue_for("/models", ts::ScriptedResponse::status(200, R"({"data":[]})"));
  EXPECT_EQ(*provider->list_models({}), stale);
  EXPECT_EQ(log.lines().size(), before);

  // With the server stopped the connection itself fails, and the stale list still comes back.
  server.stop();  // the server is down
  EXPECT_EQ(*provider->list_models({}), stale);
}

// The same four replies as the test above: strict listing turns the 401, the undecodable body and
// the unreachable server into errors, but still answers an empty list with the stale entry.
TEST(DeclaredProvider, AStrictListingReportsWhatTheOtherAnswersWithWhatIsOnHand) {
  Fixture f;
  ts::ScriptedServer server;
  auto provider = f.build(local(server.base_url()));
  catalog::CatalogCache old(f.cache.dir(), 3600s,
                            std::make_shared<support::FakeClock>(std::chrono::steady_clock::time_point{},
                                                                 std::chrono::system_clock::now() - 2h));
  const std::vector<ModelInfo> stale = {{"old", "old", std::nullopt, std::nullopt, std::nullopt, true, false, {}, std::nullopt}};
  old.store("local", stale);

  server.enqueue_for("/models", ts::ScriptedResponse::status(401, R"({"error":"bad key"})"));
  auto refused = provider->list_models_strict({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "authentication failed: bad key");

  server.enqueue_for("/models", ts::ScriptedResponse::status(200, R"({"data":[{"display_name":"no id"}]})"));
  auto undecodable = provider->list_models_strict({});
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().message().find("undecodable model list: missing field `id`"), std::string::npos);

  // An empty list is what the vendor publishes, not a failure.
  server.enqueue_for("/models", ts::ScriptedResponse::status(200, R"({"data":[]})"));
  EXPECT_EQ(*provider->list_models_strict({}), stale);

  server.stop();
  EXPECT_FALSE(provider->list_models_strict({}));
  EXPECT_EQ(*provider->list_models({}), stale);
}

// Listing goes through fetch_with and the wire format, so a Messages provider sends
// anthropic-version there too.
TEST(DeclaredProvider, AMessagesProviderSendsTheVersionWhenListing) {
  Fixture f;
  ts::ScriptedServer server;
  auto d = local(server.base_url());
  d.wire = config_types::WireFormat::messages;
  server.enqueue_for("/models", ts::ScriptedResponse::status(200, R"({"data":[{"id":"c"}]})"));
  f.build(d)->list_models({});
  EXPECT_EQ(server.requests()[0].header("anthropic-version"), std::optional<std::string>("2023-06-01"));
}

// With CR LF in the header value, the stream is refused and no request reaches the server; the
// value must appear in neither the error text nor any log line, including those from the listing.
TEST(DeclaredProvider, HeaderValuesNeverReachErrorMessages) {
  Fixture f;
  ts::ScriptedServer server;
  ScopedEnv secret("VESK_TEST_SECRET_HEADER", "sk-hidden\r\nInjected: 1");
  auto d = local(server.base_url());
  d.headers = {{"x-secret", "env:VESK_TEST_SECRET_HEADER"}};
  CapturedLog log;
  auto stream = f.build(d)->stream(hello_request(), {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message().find("sk-hidden"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
  f.build(d)->list_models({});
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("sk-hidden"), std::string::npos) << line;
}

TEST(DeclaredProvider, OpenRouterRequestsCarryTheSessionIdUnlessSet) {
  // Streams to OpenRouter's real host cannot run here; the session id is
  // checked on the body the wire client would send, through a proxy.
  Fixture f;
  ts::ScriptedServer proxy;
  // A plain-http OpenRouter address lets the scripted proxy receive the request body instead of
  // the real host.
  auto d = local("http://openrouter.ai/api/v1");
  d.proxy = proxy.base_url();
  auto provider = f.build(d);
  auto request = hello_request();
  const auto id = protocol::SessionId::new_v7();
  request.session_id = id;
  proxy.enqueue(ts::chat_completions_stream(hello_reply()));
  auto stream = provider->stream(request, {});
  ASSERT_TRUE(stream);
  streamed_text(**stream);
  auto body = nlohmann::ordered_json::parse(proxy.requests()[0].body);
  // With no vendor params given, stream() creates an object holding the request's session id.
  EXPECT_EQ(body["session_id"], id.to_string());
  EXPECT_EQ(proxy.requests()[0].header("X-Title"), std::optional<std::string>("vesk"));

  // A session_id already in vendor_params is kept as it is, not overwritten.
  request.vendor_params = nlohmann::ordered_json{{"session_id", "mine"}};
  proxy.enqueue(ts::chat_completions_stream(hello_reply()));
  stream = provider->stream(request, {});
  ASSERT_TRUE(stream);
  streamed_text(**stream);
  EXPECT_EQ(nlohmann::ordered_json::parse(proxy.requests()[1].body)["session_id"], "mine");
}

}  // namespace
}  // namespace vesk::declared
