/*
 * Tests the Zozi provider against a scripted local server. It covers the listing format
 * catalog::parse accepts, the built-in catalog, which search modes create refuses, the reported
 * info, and the streamed request in both wire formats checked against golden files. It also checks
 * the order in which listing falls back through cache, vendor and built-in list. Helpers build
 * endpoints and providers with a stub sign-in, and zozi_golden reads the expected bodies, or
 * rewrites them when VESK_UPDATE_GOLDEN is set.
 */
#include "provider-zozi/zozi_provider.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider-zozi/catalog.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::provider_zozi {
namespace {

namespace ts = vesk::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config_types::WebSearchConfig;
using config_types::WebSearchMode;
using nlohmann::ordered_json;
using protocol::ReasoningEffort;
using provider_api::ModelInfo;
using provider_api::WireFormat;

// Stub sign-in giving bearer ztok and never refreshing.
class ZoziTestSignIn final : public auth_api::AuthProvider {
 public:
  std::string_view id() const override { return "zozi"; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return auth_api::AuthHeaders::bearer("ztok");
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }
};

// Route, display name and auth key are all zozi, there is no default model, and subscription is on
// exactly for Responses.
Endpoint zozi_endpoint(std::string base, WireFormat wire = WireFormat::ChatCompletions, WebSearchConfig search = {}) {
  return Endpoint{"zozi", "Zozi", "zozi", std::move(base), std::move(search), std::nullopt,
                  wire == WireFormat::Responses, wire};
}

// A refused endpoint records a non-fatal failure and yields null, so callers go on to dereference
// null after that failure.
std::shared_ptr<ZoziProvider> make_zozi(Endpoint endpoint, std::optional<vesk::catalog::CatalogCache> cache = std::nullopt) {
  auto p = ZoziProvider::create(std::make_shared<ZoziTestSignIn>(), std::move(endpoint), std::move(cache));
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : nullptr;
}

WebSearchConfig live_search() {
  WebSearchConfig c;
  c.mode = WebSearchMode::live;
  return c;
}

// A ModelInfo whose name equals its id, with no description, window, limit, efforts or default,
// and the image flag off.
ModelInfo zozi_plain(std::string id) {
  return ModelInfo{id, id, std::nullopt, std::nullopt, std::nullopt, true, false, {}, std::nullopt};
}

// With VESK_UPDATE_GOLDEN set, the actual text is written first, so the comparison passes and the
// file is refreshed. The newline added on write is dropped on read, and a missing file reads as
// empty, so the comparison fails.
std::string zozi_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VESK_TESTDATA_DIR) + "/" + name;
  if (std::getenv("VESK_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual << "\n";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (s.ends_with("\n")) s.pop_back();
  return s;
}

// ---- the listing format ---------------------------------------------------

TEST(ZoziCatalog, ConvertsEntries) {
  using E = ReasoningEffort;
  struct Case {
    const char* entry;
    ModelInfo expected;
  };
  // Only a lowercase image in input_modalities sets the image flag. Effort values are trimmed and
  // matched regardless of case, unknown ones such as turbo are dropped, repeats merge, and the
  // list is ordered low to high. A default must name a listed effort: medium against low and high
  // gives none. reasoning_effort low picks low even where the default:true entries give none.
  const Case cases[] = {
      {R"({"id":"z"})", zozi_plain("z")},
      {R"({"id":"z","name":"Zed","description":"d","context_window":10,"max_completion_tokens":8192,
           "input_modalities":["text","image"]})",
       {"z", "Zed", "d", 10, 8192, true, true, {}, std::nullopt}},
      {R"({"id":"z","input_modalities":["Image"]})", zozi_plain("z")},
      {R"({"id":"z","reasoning_efforts":[{"value":"high","default":true},{"value":"low"},{"value":" LOW "},{"value":"turbo"}]})",
       {"z", "z", std::nullopt, std::nullopt, std::nullopt, true, false, {E::low, E::high}, E::high}},
      {R"({"id":"z","reasoning_efforts":[{"value":"low"},{"value":"high"}],"reasoning_effort":"medium"})",
       {"z", "z", std::nullopt, std::nullopt, std::nullopt, true, false, {E::low, E::high}, std::nullopt}},
      {R"({"id":"z","reasoning_efforts":[{"value":"low"},{"value":"high"}],"reasoning_effort":"high"})",
       {"z", "z", std::nullopt, std::nullopt, std::nullopt, true, false, {E::low, E::high}, E::high}},
      {R"({"id":"z","reasoning_efforts":[{"value":"turbo","default":true},{"value":"low","default":true}]})",
       {"z", "z", std::nullopt, std::nullopt, std::nullopt, true, false, {E::low}, std::nullopt}},
      {R"({"id":"z","reasoning_efforts":[{"value":"turbo","default":true},{"value":"low","default":true}],
           "reasoning_effort":"low"})",
       {"z", "z", std::nullopt, std::nullopt, std::nullopt, true, false, {E::low}, E::low}},
      {R"({"id":"z","reasoning_effort":"high"})", zozi_plain("z")},
  };
  for (const auto& c : cases) {
    auto models = catalog::parse(std::string(R"({"data":[)") + c.entry + "]}");
    ASSERT_TRUE(models) << c.entry << ": " << models.error().to_string();
    EXPECT_EQ(*models, std::vector<ModelInfo>{c.expected}) << c.entry;
  }
  // A body without data, or with an empty data array, gives an empty list; duplicate ids are kept,
  // not merged.
  EXPECT_TRUE(catalog::parse("{}")->empty());
  EXPECT_TRUE(catalog::parse(R"({"data":[]})")->empty());
  EXPECT_EQ(catalog::parse(R"({"data":[{"id":"a"},{"id":"a"}]})")->size(), 2u);
}

TEST(ZoziCatalog, OneMalformedEntryRejectsTheListing) {
  // Any of these fails the whole parse: a non-object body, trailing text, a repeated data key,
  // null data, an entry without id, a negative or fractional context_window, an effort without
  // value, or modalities that are not an array.
  for (const char* body : {"null", R"({"data":[]} x)", R"({"data":[],"data":[]})", R"({"data":null})",
                           R"({"data":[{"name":"no id"}]})", R"({"data":[{"id":"a","context_window":-1}]})",
                           R"({"data":[{"id":"a","context_window":2.5}]})",
                           R"({"data":[{"id":"a","reasoning_efforts":[{"default":true}]}]})",
                           R"({"data":[{"id":"a","input_modalities":"image"}]})"}) {
    EXPECT_FALSE(catalog::parse(body)) << body;
  }
}

TEST(ZoziCatalog, BuiltInCatalogHasTheTwoModels) {
  using E = ReasoningEffort;
  // Two fallback models, both with a 500000 context window and high as default effort; only the
  // first also offers xhigh.
  EXPECT_EQ(catalog::builtin(),
            (std::vector<ModelInfo>{
                {"zozi-4.6", "Zozi 4.6", "xAI's latest frontier model", 500000, std::nullopt, true, false,
                 {E::low, E::medium, E::high, E::xhigh}, E::high},
                {"zozi-4.5", "Zozi 4.5", std::nullopt, 500000, std::nullopt, true, false, {E::low, E::medium, E::high},
                 E::high}}));
}

// ---- the provider -----------------------------------------------------------

TEST(ZoziProvider, RefusesSearchModesTheVendorCannotHonour) {
  // On both formats, cached and indexed modes make create fail; the default config then gives no
  // search backend and live gives one.
  for (WireFormat wire : {WireFormat::ChatCompletions, WireFormat::Responses}) {
    for (auto [mode, word] : {std::pair{WebSearchMode::cached, "cached"}, std::pair{WebSearchMode::indexed, "indexed"}}) {
      WebSearchConfig c;
      c.mode = mode;
      auto p = ZoziProvider::create(std::make_shared<ZoziTestSignIn>(), zozi_endpoint("http://h", wire, c), std::nullopt);
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(),
                fmt::format("invalid request: xAI's hosted search always fetches live, so web_search.mode `{}` cannot "
                            "be honored here; use `live` to accept live fetches or `disabled` to offer no search",
                            word));
    }
    EXPECT_FALSE(make_zozi(zozi_endpoint("http://h", wire))->web_search());
    EXPECT_TRUE(make_zozi(zozi_endpoint("http://h", wire, live_search()))->web_search());
  }
}

TEST(ZoziProvider, ReportsItself) {
  // A whitespace-only address falls back to the public URL, while a given address loses its
  // trailing slashes. Responses implies subscription, so the wire client omits limits, and with no
  // cache there are no cached models.
  auto blank = make_zozi(zozi_endpoint("   "));
  EXPECT_EQ(blank->info().base_url, kPublicApiUrl);
  auto p = make_zozi(zozi_endpoint("https://h/v1//", WireFormat::Responses));
  EXPECT_EQ(p->info().base_url, "https://h/v1");
  EXPECT_EQ(p->info().env_key, "XAI_API_KEY");
  EXPECT_EQ(p->info().auth_key, "zozi");
  EXPECT_EQ(p->info().wire, WireFormat::Responses);
  EXPECT_TRUE(p->wire().omit_limits());
  EXPECT_TRUE(p->cached_models().empty());
}

// Concatenates the debug form of every chunk until the stream ends.
std::string zozi_drain(provider_api::ChunkStreamPtr stream) {
  std::string all;
  while (auto item = stream->next()) all += provider_api::debug_form(*item);
  return all;
}

// In each format, the request goes to that format's path with the bearer token. The session id
// appears exactly once in each conversation header. The body must match the golden file named
// after the format.
TEST(ZoziProvider, SendsTheGoldenRequestOfEachFormat) {
  for (WireFormat wire : {WireFormat::Responses, WireFormat::ChatCompletions}) {
    ts::ScriptedServer server;
    auto p = make_zozi(zozi_endpoint(server.base_url() + "/v1", wire, live_search()));
    ts::ModelReply reply;
    reply.parts = {ts::text({"ok"})};
    server.enqueue(ts::ScriptedResponse::sse(wire == WireFormat::Responses ? ts::responses_events(reply)
                                                                           : ts::chat_completions_events(reply)));
    provider_api::ModelRequest request;
    request.model = "zozi-4.6";
    request.instructions = "be brief";
    request.messages.push_back({protocol::Role::user, {protocol::ContentBlock::text("hi")}});
    request.max_output_tokens = 100;
    request.temperature = 0.5f;
    request.session_id = protocol::SessionId::parse("0190c6b2-1c2d-7e3f-8a4b-5c6d7e8f9a0b");
    auto stream = p->stream(request, {});
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_NE(zozi_drain(std::move(*stream)).find("TextDelta(\"ok\")"), std::string::npos);
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.path, wire == WireFormat::Responses ? "/v1/responses" : "/v1/chat/completions");
    EXPECT_EQ(seen.header("authorization"), "Bearer ztok");
    EXPECT_EQ(seen.header_values("x-zozi-conv-id"), std::vector<std::string>{"0190c6b2-1c2d-7e3f-8a4b-5c6d7e8f9a0b"});
    EXPECT_EQ(seen.header_values("x-zozi-session-id"),
              std::vector<std::string>{"0190c6b2-1c2d-7e3f-8a4b-5c6d7e8f9a0b"});
    // ordered_json keeps key order, so the golden file also pins the order in which fields are
    // sent.
    const std::string body = ordered_json::parse(seen.body).dump(2);
    const std::string name = std::string("zozi_") + std::string(provider_api::word(wire)) + "_request.json";
    EXPECT_EQ(body, zozi_golden(name, body)) << name;

    // Without a session neither header goes out.
    server.enqueue(ts::ScriptedResponse::sse(wire == WireFormat::Responses ? ts::responses_events(reply)
                                                                           : ts::chat_completions_events(reply)));
    request.session_id.reset();
    zozi_drain(std::move(*p->stream(request, {})));
    EXPECT_FALSE(server.requests().at(1).header("x-zozi-conv-id"));
    EXPECT_FALSE(server.requests().at(1).header("x-zozi-session-id"));
  }
}

TEST(ZoziProvider, ListingFallsBackInOrder) {
  const std::vector<ModelInfo> cached_list = {zozi_plain("cached")};
  const std::vector<ModelInfo> listed = {zozi_plain("listed")};
  const auto& builtin = catalog::builtin();
  enum class CacheState { none, fresh, stale };
  struct Case {
    const char* name;
    CacheState cache;
    std::optional<ts::ScriptedResponse> answer;
    std::vector<ModelInfo> expected;
    std::size_t requests;
    bool stored;
  };
  auto ok = [](std::string body) { return ts::ScriptedResponse::status(200, std::move(body)); };
  // Only a stale entry plus a good listing replaces the cache. Errors, malformed bodies and empty
  // listings keep the stale list, and without a cache they fall to the built-in list; a fresh
  // entry sends no request at all.
  const Case cases[] = {
      {"fresh entry", CacheState::fresh, ok(R"({"data":[{"id":"listed"}]})"), cached_list, 0, false},
      {"stale, listing", CacheState::stale, ok(R"({"data":[{"id":"listed"}]})"), listed, 1, true},
      {"no cache, listing", CacheState::none, ok(R"({"data":[{"id":"listed"}]})"), listed, 1, false},
      {"stale, 503", CacheState::stale, ts::ScriptedResponse::status(503, "busy"), cached_list, 1, false},
      {"stale, 403", CacheState::stale, ts::ScriptedResponse::status(403, "no"), cached_list, 1, false},
      {"stale, malformed", CacheState::stale, ok(R"({"data":[{"id":"a","context_window":"big"}]})"), cached_list, 1,
       false},
      {"stale, empty", CacheState::stale, ok(R"({"data":[]})"), cached_list, 1, false},
      {"no cache, malformed", CacheState::none, ok("{} trailing"), builtin, 1, false},
      {"no cache, empty", CacheState::none, ok("{}"), builtin, 1, false},
      {"no cache, unreachable", CacheState::none, std::nullopt, builtin, 0, false},
  };
  for (const auto& c : cases) {
    ts::ScriptedServer server;
    ts::TempDir tmp;
    std::optional<vesk::catalog::CatalogCache> cache;
    if (c.cache != CacheState::none) {
      // The entry is written with a one-hour lifetime, then read through a cache whose lifetime is
      // one hour (fresh) or zero (stale), so the reader's setting decides freshness.
      vesk::catalog::CatalogCache(tmp.path(), 3600s).store("zozi", cached_list);
      cache.emplace(tmp.path(), c.cache == CacheState::fresh ? 3600s : 0s);
    }
    if (c.answer) server.enqueue(*c.answer);
    // Without a scripted answer, the provider points at port 1 on loopback, where the test expects
    // no server, so the built-in list returns and the scripted server sees no request.
    auto p = make_zozi(zozi_endpoint(c.answer ? server.base_url() + "/v1" : "http://127.0.0.1:1/v1"), cache);
    auto models = p->list_models({});
    ASSERT_TRUE(models) << c.name;
    EXPECT_EQ(*models, c.expected) << c.name;
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
    if (c.requests > 0) {
      EXPECT_EQ(server.requests()[0].target, "/v1/models") << c.name;
    }
    // cached_models reads the stored entry whether fresh or stale.
    if (cache) {
      EXPECT_EQ(cache->load("zozi")->models, c.stored ? listed : cached_list) << c.name;
      EXPECT_EQ(p->cached_models(), c.stored ? listed : cached_list) << c.name;
    }
  }
}

// With no cache, a null body falls back to the two built-in models and logs one debug line
// carrying the error. An empty listing falls back too but adds no line.
TEST(ZoziProvider, OnlyAFailedListingIsLogged) {
  support::logging::LogCapture log;
  ts::ScriptedServer server;
  auto p = make_zozi(zozi_endpoint(server.base_url()));
  server.enqueue(ts::ScriptedResponse::status(200, "null"));
  EXPECT_EQ(p->list_models({})->size(), 2u);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().rfind("debug vesk_provider_zozi: could not list xAI's models; using what is on hand "
                                     "error=malformed provider response: undecodable model list: ",
                                     0),
            0u)
      << log.lines().back();
  const auto before = log.lines().size();
  server.enqueue(ts::ScriptedResponse::status(200, R"({"data":[]})"));
  EXPECT_EQ(p->list_models({})->size(), 2u);
  EXPECT_EQ(log.lines().size(), before);
}

}  // namespace
}  // namespace vesk::provider_zozi
