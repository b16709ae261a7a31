#include "provider-ollama/ollama_provider.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api-key/api_key_auth.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vendor_streams.hpp"

namespace vesk::provider_ollama {
namespace {

namespace ts = vesk::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using provider_api::ModelInfo;

// Every provider here uses route "ollama", which is also the cache entry name the tests read and
// write, with no credential.
OllamaProvider make(const std::string& base, std::optional<catalog::CatalogCache> cache = std::nullopt) {
  return OllamaProvider(std::make_shared<api_key::NoAuth>(), Endpoint{"ollama", "Ollama", base}, std::move(cache));
}

// The expected shape of a listed model: the id in the first two fields and an optional context
// window, everything else fixed.
ModelInfo plain(std::string id, std::optional<std::uint64_t> context = std::nullopt) {
  return ModelInfo{id, id, std::nullopt, context, std::nullopt, true, false, {}, std::nullopt};
}

TEST(OllamaProvider, ABlankAddressMeansTheLocalDefault) {
  // Each whitespace-only address must give the same default address and root.
  for (std::string blank : {"", "   ", "\t"}) {
    auto p = make(blank);
    EXPECT_EQ(p.info().base_url, "http://localhost:11434/v1");
    EXPECT_EQ(p.server_root(), "http://localhost:11434");
  }
  auto p = make("http://h:11434/v1/");
  EXPECT_EQ(p.info().base_url, "http://h:11434/v1");
  EXPECT_EQ(make("http://h:8080").server_root(), "http://h:8080");
  // Both "/v1" segments go, because the stripping loops.
  EXPECT_EQ(make("http://h/v1/v1").server_root(), "http://h");
  EXPECT_FALSE(p.info().env_key);
  EXPECT_FALSE(p.info().auth_key);
  EXPECT_EQ(p.info().wire, provider_api::WireFormat::ChatCompletions);
}

TEST(OllamaProvider, ListsModelsWithTheContextLengthTheServerShows) {
  ts::ScriptedServer server;
  ts::TempDir tmp;
  auto p = make(server.base_url() + "/v1/", catalog::CatalogCache(tmp.path(), 3600s));
  // Shows are asked in listing order. llama's reply of 32768 replaces its listed 8192, qwen's 404
  // keeps its listed 4096, and phi's `{}` clears its listed 2048.
  server.enqueue_for("/v1/models", ts::ScriptedResponse::status(200, R"({"object":"list","data":[
      {"id":"llama","context_window":8192},{"id":"qwen","context_length":4096},{"id":"phi","context_window":2048}]})"));
  server.enqueue_for("/api/show", ts::ScriptedResponse::status(200, R"({"context_length": 32768, "x": 1})"));
  server.enqueue_for("/api/show", ts::ScriptedResponse::status(404, R"({"error":"model not found"})"));
  server.enqueue_for("/api/show", ts::ScriptedResponse::status(200, R"({})"));
  auto models = p.list_models({});
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<ModelInfo>{plain("llama", 32768), plain("qwen", 4096), plain("phi")}));
  auto seen = server.requests();
  // One listing request plus one show per model.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(nlohmann::json::parse(seen[1].body), nlohmann::json({{"model", "llama"}}));
  EXPECT_EQ(nlohmann::json::parse(seen[3].body), nlohmann::json({{"model", "phi"}}));
  // No Authorization header is sent, since the provider has no credential.
  EXPECT_FALSE(seen[0].header("authorization"));
  // Fresh now: served from the cache without a request, also for cached_models' sake.
  EXPECT_EQ(*p.list_models({}), *models);
  // Still four requests: the second answer came from the entry the first call stored.
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_TRUE(p.cached_models().empty());
}

TEST(OllamaProvider, ModelsAreKeptWhenEveryShowFails) {
  ts::ScriptedServer server;
  ts::TempDir tmp;
  catalog::CatalogCache cache(tmp.path(), 3600s);
  auto p = make(server.base_url(), cache);
  server.enqueue_for("/models", ts::ScriptedResponse::status(200, R"({"data":[{"id":"a","context_window":10}]})"));
  // A failing show only loses the context lookup; the listed 10 stays and the list is still
  // cached.
  server.enqueue_for("/api/show", ts::ScriptedResponse::status(500, "down"));
  EXPECT_EQ(*p.list_models({}), (std::vector<ModelInfo>{plain("a", 10)}));
  EXPECT_EQ(cache.load("ollama")->models, (std::vector<ModelInfo>{plain("a", 10)}));
}

TEST(OllamaProvider, AFailedOrEmptyListingFallsBackOnTheCacheOrNothing) {
  // Each body either carries no models or fails to decode, the last two through a missing id and a
  // fractional context window.
  const std::string bad_listings[] = {
      R"({"object":"list"})",
      R"({"data":[]})",
      R"({"data":[{"name":"no id"}]})",
      R"({"data":[{"id":"a","context_window":4096.5}]})",
  };
  for (const auto& body : bad_listings) {
    ts::ScriptedServer server;
    ts::TempDir tmp;
    // Lifetime 0s: the stored entry is stale at once, so a listing is fetched and the entry serves
    // only as the fallback.
    catalog::CatalogCache stale(tmp.path(), 0s);
    stale.store("ollama", {plain("cached")});
    auto with_cache = make(server.base_url(), stale);
    server.enqueue_for("/models", ts::ScriptedResponse::status(200, body));
    EXPECT_EQ(*with_cache.list_models({}), (std::vector<ModelInfo>{plain("cached")})) << body;
    auto without = make(server.base_url());
    server.enqueue_for("/models", ts::ScriptedResponse::status(200, body));
    EXPECT_TRUE(without.list_models({})->empty()) << body;
  }
  // The server is down.
  ts::TempDir tmp;
  catalog::CatalogCache stale(tmp.path(), 0s);
  stale.store("ollama", {plain("cached")});
  EXPECT_EQ(*make("http://127.0.0.1:1/v1", stale).list_models({}), (std::vector<ModelInfo>{plain("cached")}));
}

TEST(OllamaProvider, AStrictListingReportsAServerThatIsDownOrUnreadable) {
  ts::TempDir tmp;
  catalog::CatalogCache stale(tmp.path(), 0s);
  stale.store("ollama", {plain("cached")});
  // The stale entry that list_models would fall back on is not used here.
  auto down = make("http://127.0.0.1:1/v1", stale).list_models_strict({});
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().message().empty());

  ts::ScriptedServer server;
  auto p = make(server.base_url(), stale);
  server.enqueue_for("/models", ts::ScriptedResponse::status(200, R"({"data":[{"name":"no id"}]})"));
  auto unreadable = p.list_models_strict({});
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message().find("undecodable model list"), std::string::npos);
  // An empty list is no failure: what is on hand answers, as it does for list_models.
  server.enqueue_for("/models", ts::ScriptedResponse::status(200, R"({"data":[]})"));
  // The empty list is not stored, so the stale entry still answers.
  EXPECT_EQ(*p.list_models_strict({}), (std::vector<ModelInfo>{plain("cached")}));
}

TEST(OllamaProvider, AFreshEntryAnswersEvenWhenEmpty) {
  ts::TempDir tmp;
  std::ofstream(tmp.path() / "ollama.json") << R"({"fetched_at": 9999999999, "models": []})";
  // Stamped in the future, so not fresh: the unreachable server then leaves the empty list.
  EXPECT_TRUE(make("http://127.0.0.1:1", catalog::CatalogCache(tmp.path(), 3600s)).list_models({})->empty());
  // Restamping with the current time makes the entry fresh, so its empty list answers and the
  // server sees no request.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(tmp.path() / "ollama.json", std::ios::trunc) << fmt::format(R"({{"fetched_at": {}, "models": []}})", now);
  ts::ScriptedServer server;
  EXPECT_TRUE(make(server.base_url(), catalog::CatalogCache(tmp.path(), 3600s)).list_models({})->empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(OllamaProvider, StreamsThroughTheSharedClientUnchanged) {
  ts::ScriptedServer server;
  auto p = make(server.base_url() + "/v1");
  ts::ModelReply reply;
  reply.parts = {ts::text({"ok"})};
  server.enqueue(ts::chat_completions_stream(reply));
  provider_api::ModelRequest request;
  request.model = "llama";
  request.messages.push_back({protocol::Role::user, {protocol::ContentBlock::text("hi")}});
  auto stream = p.stream(request, {});
  ASSERT_TRUE(stream);
  std::string all;
  while (auto item = (*stream)->next()) all += provider_api::debug_form(*item);
  EXPECT_NE(all.find("TextDelta(\"ok\")"), std::string::npos);
  // The base already ends in "/v1", so the chat path is joined onto it once.
  EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");
}

}  // namespace
}  // namespace vesk::provider_ollama
