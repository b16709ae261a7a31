/*
 * Tests the model-list decoding, the hosted search tool and CodexProvider against a scripted local
 * HTTP server. A fixed sign-in supplies a bearer token and an account header, so the tests can
 * assert both on the wire. The request tests send a ModelRequest through stream, drain the chunk
 * stream, then inspect the headers and body the server recorded. One request body is matched
 * against a golden file. The listing tests seed a CatalogCache in a temporary directory and reopen
 * it with a long or zero lifetime to get fresh or stale entries. Each of those cases checks the
 * answer, the number of vendor requests and what the cache holds afterwards.
 */
#include "provider-codex/codex_provider.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider-codex/catalog.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::provider_codex {
namespace {

namespace ts = vesk::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config_types::WebSearchConfig;
using config_types::WebSearchMode;
using nlohmann::ordered_json;
using protocol::ReasoningEffort;
using provider_api::ModelInfo;

// A signed-in account: a bearer token and the account header.
class CodexTestSignIn final : public auth_api::AuthProvider {
 public:
  std::string_view id() const override { return "codex"; }
  auth_api::CredentialSnapshot snapshot() const override {
    auth_api::CredentialSnapshot shot;
    shot.provider = "codex";
    shot.source = "chatgpt";
    return shot;
  }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return auth_api::AuthHeaders::bearer("tok-1").with("chatgpt-account-id", "acct-9");
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }
};

// The Endpoint fields are positional: route, display name, auth key, base URL, client version
// "26.4.0", search settings and subscription. The listing test expects that version in the query
// string.
CodexProvider make_codex(const std::string& base, std::optional<vesk::catalog::CatalogCache> cache = std::nullopt,
                         WebSearchConfig web_search = {}, bool subscription = true) {
  return CodexProvider(std::make_shared<CodexTestSignIn>(),
                       Endpoint{"codex", "ChatGPT", "codex", base, "26.4.0", std::move(web_search), subscription},
                       std::move(cache));
}

// Mirrors to_model_info(Plain): the id doubles as display name, tools are on, vision is off and
// there are no efforts.
ModelInfo codex_plain(std::string id) {
  return ModelInfo{id, id, std::nullopt, std::nullopt, std::nullopt, true, false, {}, std::nullopt};
}

// When VESK_UPDATE_GOLDEN is set the file is first rewritten with the actual text plus a newline,
// so the comparison passes and the file records the new output. One trailing newline is stripped
// on read so the file can end with one.
std::string codex_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VESK_TESTDATA_DIR) + "/" + name;
  if (std::getenv("VESK_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual << "\n";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (s.ends_with("\n")) s.pop_back();
  return s;
}

TEST(CodexCatalog, ReadsEitherListingShape) {
  struct Case {
    const char* body;
    std::vector<std::string> ids;
  };
  // The cases in order cover these rules. Models wins over data, and an empty models list falls to
  // data with duplicates kept. An all-hidden models list yields nothing even though data has ids.
  // Only the exact word "hide" hides an entry. An empty object gives no models. The positional
  // array form also decodes.
  const Case cases[] = {
      {R"({"models":[{"slug":"a"}],"data":[{"id":"x"},{"id":"y"},{"id":"z"}]})", {"a"}},
      {R"({"models":[],"data":[{"id":"x"},{"id":"x"}]})", {"x", "x"}},
      {R"({"models":[{"slug":"a","visibility":"hide"}],"data":[{"id":"x"}]})", {}},
      {R"({"models":[{"slug":"a","visibility":"Hide"},{"slug":"b","visibility":"hidden"},{"slug":"c","visibility":"list"}]})",
       {"a", "b", "c"}},
      {R"({})", {}},
      {R"([[["a"]], []])", {"a"}},
  };
  for (const auto& c : cases) {
    auto models = catalog::parse(c.body);
    ASSERT_TRUE(models) << c.body << ": " << models.error().to_string();
    std::vector<std::string> ids;
    for (const auto& m : *models) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids) << c.body;
  }
  EXPECT_EQ(*catalog::parse(R"({"data":[{"id":"x"}]})"), std::vector<ModelInfo>{codex_plain("x")});
}

TEST(CodexCatalog, ConvertsARichEntry) {
  auto models = catalog::parse(R"({"models":[{"slug":"gpt-x","description":"d","context_window":1000,
      "input_modalities":["text","image"],
      "supported_reasoning_levels":[{"effort":"low"},{"effort":"  HIGH "},{"effort":"turbo"}],
      "default_reasoning_level":"high","unknown":1},
      {"slug":"gpt-y","display_name":"Y","input_modalities":["Image"],
       "supported_reasoning_levels":[{"effort":"low"},{"effort":"high"}],"default_reasoning_level":"medium"}]})");
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  // The fifth ModelInfo field is nullopt in every expectation here. Of the listed efforts, "  HIGH
  // " is accepted as high and "turbo" is dropped. The "medium" default of gpt-y is dropped because
  // it is not among its efforts.
  EXPECT_EQ((*models)[0], (ModelInfo{"gpt-x", "gpt-x", "d", 1000, std::nullopt, true, true,
                                     {ReasoningEffort::low, ReasoningEffort::high}, ReasoningEffort::high}));
  EXPECT_EQ((*models)[1], (ModelInfo{"gpt-y", "Y", std::nullopt, std::nullopt, std::nullopt, true, false,
                                     {ReasoningEffort::low, ReasoningEffort::high}, std::nullopt}));
}

TEST(CodexCatalog, OneMalformedEntryRejectsTheListing) {
  // Each body fails for a different reason. In order: a null top level, trailing text, a missing
  // slug, a negative or fractional context window, a level without effort, a null level list, a
  // models string, null data and a duplicate data key.
  for (const char* body : {"null", R"({"models":[]} x)", R"({"models":[{"display_name":"no slug"}]})",
                           R"({"models":[{"slug":"a","context_window":-1}]})",
                           R"({"models":[{"slug":"a","context_window":1.5}]})",
                           R"({"models":[{"slug":"a","supported_reasoning_levels":[{}]}]})",
                           R"({"models":[{"slug":"a","supported_reasoning_levels":null}]})",
                           R"({"models":"a"})", R"({"data":null})", R"({"data":[],"data":[]})"}) {
    EXPECT_FALSE(catalog::parse(body)) << body;
  }
}

TEST(CodexCatalog, BuiltInCatalogHasTheFiveModels) {
  const auto& models = catalog::builtin();
  ASSERT_EQ(models.size(), 5u);
  EXPECT_EQ(models[0], (ModelInfo{"gpt-5.6-sol", "GPT-5.6-Sol", "Latest frontier agentic coding model.", 272000,
                                  std::nullopt, true, true,
                                  {ReasoningEffort::low, ReasoningEffort::medium, ReasoningEffort::high,
                                   ReasoningEffort::xhigh, ReasoningEffort::max, ReasoningEffort::ultra},
                                  ReasoningEffort::low}));
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5", "gpt-5.2"}));
  EXPECT_EQ(models[2].reasoning_efforts.size(), 5u);
  EXPECT_EQ(models[4].default_reasoning_effort, ReasoningEffort::medium);
}

TEST(CodexHostedSearch, BuildsTheToolFromTheSettings) {
  auto tool = [](WebSearchConfig c) { return hosted_search_tool(c); };
  // A default-constructed config yields no tool, and the default context size appears as "medium".
  EXPECT_FALSE(tool({}));
  WebSearchConfig cached;
  cached.mode = WebSearchMode::cached;
  EXPECT_EQ(tool(cached)->get().dump(), R"({"type":"web_search","external_web_access":false,"search_context_size":"medium"})");
  WebSearchConfig indexed;
  indexed.mode = WebSearchMode::indexed;
  indexed.context_size = config_types::SearchContextSize::high;
  EXPECT_EQ(tool(indexed)->get().dump(),
            R"({"type":"web_search","external_web_access":true,"indexed_web_access":true,"search_context_size":"high"})");
  WebSearchConfig live;
  live.mode = WebSearchMode::live;
  live.allowed_domains = {"b.org", "a.org"};
  live.user_location = config_types::WebSearchLocation{std::nullopt, std::nullopt, "Paris", std::nullopt};
  live.include_images = true;
  // The model setting does not reach the tool JSON. The expected text has no such key.
  live.model = "ignored";
  EXPECT_EQ(tool(live)->get().dump(),
            R"({"type":"web_search","external_web_access":true,"search_context_size":"medium",)"
            R"("filters":{"allowed_domains":["b.org","a.org"]},"user_location":{"type":"approximate","city":"Paris"},)"
            R"("search_content_types":["text","image"]})");
  // An all-empty location is omitted, and clearing images and domains removes their keys too.
  live.user_location = config_types::WebSearchLocation{};
  live.include_images = false;
  live.allowed_domains.clear();
  EXPECT_EQ(tool(live)->get().dump(), R"({"type":"web_search","external_web_access":true,"search_context_size":"medium"})");
}

TEST(CodexProvider, ReportsItselfTheSameForEverySignIn) {
  for (bool subscription : {true, false}) {
    // The two trailing slashes must be gone from info().base_url. The omit_limits flag follows the
    // subscription argument.
    auto p = make_codex("https://h/backend-api/codex//", std::nullopt, {}, subscription);
    EXPECT_EQ(p.info().base_url, "https://h/backend-api/codex");
    EXPECT_EQ(p.info().env_key, "OPENAI_API_KEY");
    EXPECT_EQ(p.info().auth_key, "codex");
    EXPECT_EQ(p.info().wire, provider_api::WireFormat::Responses);
    EXPECT_EQ(p.wire().omit_limits(), subscription);
    EXPECT_TRUE(p.cached_models().empty());
    EXPECT_FALSE(p.web_search());
  }
}

ts::ScriptedResponse codex_reply(std::string text) {
  ts::ModelReply reply;
  reply.parts = {ts::text({std::move(text)})};
  return ts::ScriptedResponse::sse(ts::responses_events(reply));
}

// Pulls chunks until next() returns nothing and joins their debug forms, so a test can search for
// a single delta.
std::string codex_drain(provider_api::ChunkStreamPtr stream) {
  std::string all;
  while (auto item = stream->next()) all += provider_api::debug_form(*item);
  return all;
}

TEST(CodexProvider, SendsTheGoldenRequest) {
  ts::ScriptedServer server;
  WebSearchConfig live;
  live.mode = WebSearchMode::live;
  live.allowed_domains = {"docs.example"};
  auto p = make_codex(server.base_url() + "/backend-api/codex", std::nullopt, live);
  ts::ModelReply reply;
  reply.parts = {ts::text({"done"})};
  server.enqueue(ts::ScriptedResponse::sse(ts::responses_events(reply)));
  provider_api::ModelRequest request;
  request.model = "gpt-5.5";
  request.instructions = "be brief";
  request.messages.push_back({protocol::Role::user, {protocol::ContentBlock::text("hi")}});
  request.max_output_tokens = 100;
  request.temperature = 0.5f;
  // The vendor params already hold a service_tier. The request's own tier is written over it
  // before sending, and the golden file records the result.
  request.vendor_params = ordered_json{{"service_tier", "auto"}, {"store", false}};
  request.service_tier = config_types::ServiceTier::fast;
  request.session_id = protocol::SessionId::parse("0190c6b2-1c2d-7e3f-8a4b-5c6d7e8f9a0b");
  auto stream = p.stream(request, {});
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_NE(codex_drain(std::move(*stream)).find("TextDelta(\"done\")"), std::string::npos);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/backend-api/codex/responses");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("chatgpt-account-id"), "acct-9");
  // The session id must arrive exactly once, as the single value of the session-id header.
  EXPECT_EQ(seen[0].header_values("session-id"),
            std::vector<std::string>{"0190c6b2-1c2d-7e3f-8a4b-5c6d7e8f9a0b"});
  const std::string body = ordered_json::parse(seen[0].body).dump(2);
  EXPECT_EQ(body, codex_golden("codex_request.json", body));
}

TEST(CodexProvider, AddsNothingTheRequestDoesNotAskFor) {
  ts::ScriptedServer server;
  // This provider uses the API mode and has search disabled. That is why the body has no tools key
  // and the custom "k" param passes through at top level.
  auto p = make_codex(server.base_url(), std::nullopt, {}, false);
  server.enqueue(codex_reply("x"));
  provider_api::ModelRequest request;
  request.model = "m";
  request.messages.push_back({protocol::Role::user, {protocol::ContentBlock::text("hi")}});
  request.vendor_params = ordered_json{{"k", 1}};
  auto stream = p.stream(request, {});
  ASSERT_TRUE(stream);
  codex_drain(std::move(*stream));
  const auto seen = server.requests().at(0);
  EXPECT_FALSE(seen.header("session-id"));
  auto body = ordered_json::parse(seen.body);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("service_tier"));
  EXPECT_EQ(body["k"], 1);
}

TEST(CodexProvider, HostedSearchIsTheOnlyToolWhenNoneIsOffered) {
  ts::ScriptedServer server;
  WebSearchConfig cached;
  cached.mode = WebSearchMode::cached;
  auto p = make_codex(server.base_url(), std::nullopt, cached);
  server.enqueue(codex_reply("x"));
  provider_api::ModelRequest request;
  request.model = "m";
  request.messages.push_back({protocol::Role::user, {protocol::ContentBlock::text("hi")}});
  // The tier is set with no vendor params at all, and it still reaches the body as "flex".
  request.service_tier = config_types::ServiceTier::flex;
  auto stream = p.stream(request, {});
  ASSERT_TRUE(stream);
  codex_drain(std::move(*stream));
  auto body = ordered_json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["tools"].dump(),
            R"([{"type":"web_search","external_web_access":false,"search_context_size":"medium"}])");
  EXPECT_EQ(body["service_tier"], "flex");
}

// What list_models answers, and whether it asked the vendor, for each state
// of the cache and each answer of the vendor.
TEST(CodexProvider, ListingFallsBackInOrder) {
  const std::vector<ModelInfo> cached_list = {codex_plain("cached")};
  const std::vector<ModelInfo> listed = {codex_plain("listed")};
  const auto& builtin = catalog::builtin();
  enum class CacheState { none, fresh, stale };
  struct Case {
    const char* name;
    CacheState cache;
    std::optional<ts::ScriptedResponse> answer;  // none: the vendor is unreachable
    std::vector<ModelInfo> expected;
    std::size_t requests;
    bool stored;  // the cache holds the listed models afterwards
  };
  auto ok = [](std::string body) { return ts::ScriptedResponse::status(200, std::move(body)); };
  const Case cases[] = {
      {"fresh entry", CacheState::fresh, ok(R"({"data":[{"id":"listed"}]})"), cached_list, 0, false},
      {"stale, listing", CacheState::stale, ok(R"({"data":[{"id":"listed"}]})"), listed, 1, true},
      {"no cache, listing", CacheState::none, ok(R"({"data":[{"id":"listed"}]})"), listed, 1, false},
      {"stale, 500", CacheState::stale, ts::ScriptedResponse::status(500, "down"), cached_list, 1, false},
      {"stale, 401", CacheState::stale, ts::ScriptedResponse::status(401, "no"), cached_list, 1, false},
      {"stale, malformed", CacheState::stale, ok(R"({"models":[{"slug":1}]})"), cached_list, 1, false},
      {"stale, all hidden", CacheState::stale, ok(R"({"models":[{"slug":"a","visibility":"hide"}]})"), cached_list, 1,
       false},
      {"no cache, malformed", CacheState::none, ok("null"), builtin, 1, false},
      {"no cache, empty", CacheState::none, ok(R"({"models":[],"data":[]})"), builtin, 1, false},
      {"no cache, unreachable", CacheState::none, std::nullopt, builtin, 0, false},
  };
  for (const auto& c : cases) {
    ts::ScriptedServer server;
    ts::TempDir tmp;
    std::optional<vesk::catalog::CatalogCache> cache;
    if (c.cache != CacheState::none) {
      // The entry is stored through a cache with a long lifetime. The same directory is then
      // reopened with 3600s for a fresh entry or 0s for a stale one.
      vesk::catalog::CatalogCache(tmp.path(), 3600s).store("codex", cached_list);
      cache.emplace(tmp.path(), c.cache == CacheState::fresh ? 3600s : 0s);
    }
    if (c.answer) server.enqueue(*c.answer);
    // With no scripted answer the provider points at port 1 on the loopback address instead of the
    // server, so request_count stays 0 and the fetch fails.
    auto p = make_codex(c.answer ? server.base_url() : "http://127.0.0.1:1", cache);
    auto models = p.list_models({});
    ASSERT_TRUE(models) << c.name;
    EXPECT_EQ(*models, c.expected) << c.name;
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
    if (c.requests > 0) {
      EXPECT_EQ(server.requests()[0].target, "/models?client_version=26.4.0") << c.name;
    }
    // Only the "stale, listing" case overwrites the entry. Failed, malformed and empty answers
    // leave the seeded list in place.
    if (cache) {
      EXPECT_EQ(cache->load("codex")->models, c.stored ? listed : cached_list) << c.name;
      EXPECT_EQ(p.cached_models(), c.stored ? listed : cached_list) << c.name;
    }
  }
}

TEST(CodexProvider, AFailedListingIsLoggedAtDebugLevel) {
  support::logging::LogCapture log;
  ts::ScriptedServer server;
  server.enqueue(ts::ScriptedResponse::status(500, "down"));
  // With no cache, a 500 answer falls back to the five built-in models. The logged error text
  // comes from the provider error's message.
  EXPECT_EQ(make_codex(server.base_url()).list_models({})->size(), 5u);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(),
            "debug vesk_provider_codex: could not list OpenAI's models; using what is on hand "
            "error=transient provider failure: down");
  // An empty listing falls back without a word.
  const auto before = log.lines().size();
  // "{}" decodes to an empty listing. It falls back to the built-in list without a log line.
  server.enqueue(ts::ScriptedResponse::status(200, "{}"));
  EXPECT_EQ(make_codex(server.base_url()).list_models({})->size(), 5u);
  EXPECT_EQ(log.lines().size(), before);
}

}  // namespace
}  // namespace vesk::provider_codex
