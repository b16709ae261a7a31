/*
 * Exercises the Zozi provider's hosted web search against a scripted local server. It covers how
 * search_parameters are built from the settings, how requested domains are narrowed against
 * configured ones, the body sent in each wire format, how answers and citations are read back, how
 * a model is chosen, and how errors are reported. Each search test builds a provider through
 * SearchFixture, whose backend posts to the server's /v1 address. The server replies with what was
 * enqueued, in order or per path, and records every request, so a test can check both the answer
 * and what was sent.
 */
#include "provider-zozi/web_search.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider-zozi/zozi_provider.hpp"
#include "tests/support/scripted_server.hpp"

namespace vesk::provider_zozi {
namespace {

namespace ts = vesk::test_support;
using config_types::WebSearchConfig;
using config_types::WebSearchMode;
using nlohmann::ordered_json;
using provider_api::WebSearchAnswer;
using provider_api::WebSearchCitation;
using provider_api::WireFormat;

// Sign-in stub that always yields the bearer token stok and never refreshes, so tests can check
// the Authorization header the search sends.
class SearchSignIn final : public auth_api::AuthProvider {
 public:
  std::string_view id() const override { return "zozi"; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return auth_api::AuthHeaders::bearer("stok");
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }
};

struct SearchFixture {
  ts::ScriptedServer server;
  std::shared_ptr<provider_api::WebSearchBackend> backend;

  explicit SearchFixture(WireFormat wire, WebSearchConfig config = {},
                         std::optional<std::string> default_model = "zozi-4.6") {
    // Mode is forced to live whatever the passed config says, since create refuses cached and
    // indexed modes and hands out no search backend when search is off.
    config.mode = WebSearchMode::live;
    // Endpoint fields go in order: route, display name, auth key, address, search config, default
    // model, subscription, wire format. Subscription is set exactly for Responses, so Responses
    // tests run with a wire client told to omit limits.
    auto p = ZoziProvider::create(std::make_shared<SearchSignIn>(),
                                  Endpoint{"zozi", "Zozi", "zozi", server.base_url() + "/v1", std::move(config),
                                           std::move(default_model), wire == WireFormat::Responses, wire},
                                  std::nullopt);
    backend = (*p)->web_search();
  }
  // Parses the body of the i-th recorded request; at() throws if fewer requests reached the
  // server.
  ordered_json sent(std::size_t i = 0) const { return ordered_json::parse(server.requests().at(i).body); }
};

// A minimal chat-completions reply: one message with text and one top-level citation.
const char* kChatAnswer = R"({"choices":[{"message":{"content":"answer"}}],"citations":["https://a"]})";

// The default config yields an empty inner optional, meaning no search parameters at all, while
// live yields the base object with 15 results.
TEST(ZoziSearchParameters, FollowTheSettings) {
  WebSearchConfig c;
  EXPECT_FALSE(*web_search::parameters(c));
  c.mode = WebSearchMode::live;
  EXPECT_EQ((*web_search::parameters(c))->get().dump(),
            R"({"mode":"auto","return_citations":true,"max_search_results":15})");
  // High context raises the count to 30 and adds one web source with the allowed domains and the
  // location's first field as country; the other location fields and include_images never reach
  // the output.
  c.context_size = config_types::SearchContextSize::high;
  c.allowed_domains = {"a.org", "b.org"};
  c.user_location = config_types::WebSearchLocation{"DE", "Berlin", "Berlin", "Europe/Berlin"};
  c.include_images = true;
  EXPECT_EQ((*web_search::parameters(c))->get().dump(),
            R"({"mode":"auto","return_citations":true,"max_search_results":30,)"
            R"("sources":[{"type":"web","allowed_websites":["a.org","b.org"],"country":"DE"}]})");
  c.allowed_domains.clear();
  // Low context gives 5 results, and a country that is present but empty still adds a source, so
  // presence decides, not content.
  c.context_size = config_types::SearchContextSize::low;
  c.user_location = config_types::WebSearchLocation{"", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ((*web_search::parameters(c))->get().dump(),
            R"({"mode":"auto","return_citations":true,"max_search_results":5,"sources":[{"type":"web","country":""}]})");
  // A location without a country and no domains produce no sources entry at all.
  c.user_location = config_types::WebSearchLocation{std::nullopt, "Bavaria", std::nullopt, std::nullopt};
  EXPECT_FALSE((*web_search::parameters(c))->get().contains("sources"));
}

// domains_for keeps the entries of the first list that also occur in the second, in the first
// list's order. An empty list on either side yields the other unchanged, and disjoint lists yield
// nullopt. Matching is case-sensitive, so a and A do not overlap.
TEST(ZoziSearchDomains, StayWithinTheConfiguredOnes) {
  using L = std::vector<std::string>;
  EXPECT_EQ(web_search::domains_for({"a", "b"}, {"b", "c"}), L{"b"});
  EXPECT_EQ(web_search::domains_for({"b", "a"}, {"a", "b"}), (L{"b", "a"}));
  EXPECT_EQ(web_search::domains_for({}, {"c"}), L{"c"});
  EXPECT_EQ(web_search::domains_for({"a"}, {}), L{"a"});
  EXPECT_EQ(web_search::domains_for({}, {}), L{});
  EXPECT_EQ(web_search::domains_for({"a"}, {"A"}), std::nullopt);
}

// With a.org configured, asking for evil.example leaves no overlap, so on both wire formats the
// search fails as InvalidRequest before any request reaches the server.
TEST(ZoziSearch, ARequestOutsideTheConfiguredDomainsIsRefusedAndNotSent) {
  WebSearchConfig c;
  c.allowed_domains = {"a.org"};
  for (WireFormat wire : {WireFormat::Responses, WireFormat::ChatCompletions}) {
    SearchFixture f(wire, c);
    auto answer = f.backend->search("q", {"evil.example"}, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, provider_api::ProviderError::InvalidRequest);
    EXPECT_EQ(f.server.request_count(), 0u);
  }
}

TEST(ZoziSearch, SendsTheResponsesBody) {
  WebSearchConfig c;
  c.allowed_domains = {"a.org", "b.org"};
  c.model = "  search-model ";
  SearchFixture f(WireFormat::Responses, c);
  // The reply mixes a web_search_call item, which adds no text, with two output_text parts. Its
  // annotations include a repeated URL, one without a URL, a numeric URL, a numeric title and one
  // entry with no type.
  f.server.enqueue(ts::ScriptedResponse::status(200, R"({"output":[
      {"type":"web_search_call","status":"completed"},
      {"type":"message","content":[
        {"type":"output_text","text":"First ","annotations":[
          {"type":"url_citation","url":"https://a.org/1"},
          {"type":"url_citation","url":"https://a.org/1","title":"again"},
          {"type":"url_citation","title":"no url"},
          {"type":"url_citation","url":7},
          {"type":"url_citation","url":"https://b.org/2","title":3}]},
        {"type":"output_text","text":"second.","annotations":[{"url":"https://b.org/3","title":"Three"}]}]}]})"));
  auto answer = f.backend->search("what is up", {"b.org", "c.org"}, {});
  ASSERT_TRUE(answer) << answer.error().message();
  // Text parts are joined as given, giving "First second.". Citations are deduplicated by URL,
  // keeping the first occurrence and its missing title. Entries whose url is absent or not a
  // string are dropped, a non-string title becomes nullopt, and the untyped annotation still
  // counts.
  EXPECT_EQ(*answer, (WebSearchAnswer{"First second.",
                                      {{"https://a.org/1", std::nullopt},
                                       {"https://b.org/2", std::nullopt},
                                       {"https://b.org/3", "Three"}}}));
  // The request b.org and c.org narrows to b.org against the configured a.org and b.org. The model
  // is trimmed of blanks, and tool_choice forces the web_search tool.
  const auto seen = f.server.requests().at(0);
  EXPECT_EQ(seen.path, "/v1/responses");
  EXPECT_EQ(seen.header("authorization"), "Bearer stok");
  // The wire client is in subscription mode, and still the limits go out.
  EXPECT_EQ(f.sent().dump(),
            R"({"model":"search-model","input":"what is up","tools":[{"type":"web_search","filters":{"allowed_domains":["b.org"]}}],)"
            R"("tool_choice":{"type":"web_search"},"store":false,"stream":false,"temperature":0.1,"top_p":0.95,"max_output_tokens":8192})");
}

// The blank search model falls back to default_model, trimmed to zozi-4.5. With no configured
// domains, the requested x.org and y.org go out as allowed_websites, beside the high context's 30
// results and country FR.
TEST(ZoziSearch, SendsTheChatCompletionsBody) {
  WebSearchConfig c;
  c.context_size = config_types::SearchContextSize::high;
  c.user_location = config_types::WebSearchLocation{"FR", std::nullopt, std::nullopt, std::nullopt};
  c.model = "   ";
  SearchFixture f(WireFormat::ChatCompletions, c, " zozi-4.5 ");
  // A reply with citations but no choices still counts as an answer: empty text plus the two URLs.
  f.server.enqueue(ts::ScriptedResponse::status(200, R"({"citations":["https://x","https://y"]})"));
  auto answer = f.backend->search("q", {"x.org", "y.org"}, {});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, (WebSearchAnswer{"", {{"https://x", std::nullopt}, {"https://y", std::nullopt}}}));
  EXPECT_EQ(f.server.requests().at(0).path, "/v1/chat/completions");
  EXPECT_EQ(f.sent().dump(),
            R"({"model":"zozi-4.5","messages":[{"role":"user","content":"q"}],"search_parameters":{"mode":"auto",)"
            R"("return_citations":true,"max_search_results":30,"sources":[{"type":"web","allowed_websites":["x.org","y.org"],)"
            R"("country":"FR"}]},"stream":false})");
}

// For chat replies, non-string citations are skipped and repeats collapse to one. Choices that are
// not an array give empty text while the citations still count.
TEST(ZoziSearch, ReadsChatCompletionsReplies) {
  struct Case {
    const char* reply;
    WebSearchAnswer expected;
  };
  const Case cases[] = {
      {kChatAnswer, {"answer", {{"https://a", std::nullopt}}}},
      {R"({"choices":[{"message":{"content":"t"}}],"citations":["https://a",3,"https://a"]})",
       {"t", {{"https://a", std::nullopt}}}},
      {R"({"choices":{"message":1},"citations":["https://a"]})", {"", {{"https://a", std::nullopt}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_search::read_answer(ordered_json::parse(c.reply), WireFormat::ChatCompletions), c.expected)
        << c.reply;
  }
}

// Neither web_search.model nor default_model is set, so each search first lists /v1/models and
// runs with the first id. Request 0 is that listing and request 1 the search.
TEST(ZoziSearch, TakesTheFirstListedModelWhenNoneIsSet) {
  SearchFixture f(WireFormat::ChatCompletions, {}, std::nullopt);
  f.server.enqueue_for("/v1/models", ts::ScriptedResponse::status(200, R"({"data":[{"id":"first"},{"id":"second"}]})"));
  f.server.enqueue_for("/v1/chat/completions", ts::ScriptedResponse::status(200, kChatAnswer));
  ASSERT_TRUE(f.backend->search("q", {}, {}));
  EXPECT_EQ(f.sent(1)["model"], "first");
  // With no domains and no location, search_parameters carries no sources.
  EXPECT_FALSE(f.sent(1)["search_parameters"].contains("sources"));
  // Asked anew by every search.
  f.server.enqueue_for("/v1/models", ts::ScriptedResponse::status(200, R"({"data":[]})"));
  // An empty model list is refused, and the message names both settings that could supply a model.
  auto none = f.backend->search("q", {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "invalid request: no model to run the search with: set `web_search.model` or the route's `default_model`");
  // An entry without an id makes the listing undecodable; below, a 401 on the listing surfaces as
  // Unauthorized.
  f.server.enqueue_for("/v1/models", ts::ScriptedResponse::status(200, R"({"data":[{}]})"));
  auto bad = f.backend->search("q", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("undecodable model list: "), std::string::npos);
  f.server.enqueue_for("/v1/models", ts::ScriptedResponse::status(401, "expired"));
  EXPECT_EQ(f.backend->search("q", {}, {}).error().kind, provider_api::ProviderError::Unauthorized);
  // Five requests in all: a listing and a search, then three listings whose searches never went
  // out.
  EXPECT_EQ(f.server.request_count(), 5u);
}

// Each message is checked as a prefix via rfind at 0. A 429 maps to rate limited whatever its
// body, and a non-JSON 200 to undecodable search. Whitespace-only text, or an output that is not
// an array, with no citations gives the no-results error.
TEST(ZoziSearch, ReportsFailures) {
  struct Case {
    WireFormat wire;
    ts::ScriptedResponse reply;
    std::string message;
  };
  const Case cases[] = {
      {WireFormat::ChatCompletions, ts::ScriptedResponse::status(429, "not json"), "rate limited"},
      {WireFormat::ChatCompletions, ts::ScriptedResponse::status(200, "<html>"),
       "malformed provider response: undecodable search: "},
      {WireFormat::ChatCompletions, ts::ScriptedResponse::status(200, R"({"choices":[{"message":{"content":"  \n"}}]})"),
       "malformed provider response: the search returned no results and no sources"},
      {WireFormat::Responses, ts::ScriptedResponse::status(200, R"({"output":{"content":[]}})"),
       "malformed provider response: the search returned no results and no sources"},
  };
  for (const auto& c : cases) {
    SearchFixture f(c.wire);
    f.server.enqueue(c.reply);
    auto answer = f.backend->search("q", {}, {});
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().message().rfind(c.message, 0), 0u) << answer.error().message();
  }
}

}  // namespace
}  // namespace vesk::provider_zozi
