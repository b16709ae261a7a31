/*
 * Tests web_search against a fake backend that records each query and domain list and then returns
 * a preset answer or waits for cancellation. Harness wraps the tool through into_dyn and calls it
 * with raw JSON. Argument reading, validation, rendering and JSON output are therefore exercised
 * together. The cases cover rendered text and structured output, domains passed unchanged,
 * argument errors that never reach the backend, backend failures, cancellation, and registration
 * through install_web_search.
 */
#include "tools/web_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace vesk::tools::web_search {
namespace {

using nlohmann::ordered_json;

class FakeBackend final : public WebSearchBackend {
 public:
  // The default answer is "summary" with no citations, which the cases that do not set an answer
  // rely on.
  std::expected<WebSearchAnswer, SearchError> answer = WebSearchAnswer{"summary", {}};
  bool wait_for_cancel = false;
  // search is const but still records calls, so these members are mutable. The lock keeps the
  // records whole if search runs on several threads.
  mutable std::mutex mutex;
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> seen;

  std::expected<WebSearchAnswer, SearchError> search(const std::string& query,
                                                     const std::vector<std::string>& allowed_domains,
                                                     vesk::support::CancelToken cancel) const override {
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(query, allowed_domains);
    }
    // The fake polls every 5 ms until cancelled and gives up after 10 s, so a broken cancel path
    // fails the test instead of hanging. Either way it returns a cancelled error.
    if (wait_for_cancel) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!cancel.cancelled() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return std::unexpected(SearchError::cancelled());
    }
    return answer;
  }
};

struct Harness {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<tool::ToolDyn> tool = tool::into_dyn(WebSearch(backend));

  std::expected<tool::TypedToolOutput, tool::ToolError> call(const ordered_json& args,
                                                             vesk::support::CancelToken cancel = {}) const {
    // The call id "c" and workspace "/w" are fixed; WebSearch::run never reads the workspace root.
    return tool->call(tool::ToolCallContext{std::nullopt, protocol::ToolCallId("c"), *paths::AbsPath::from_bytes("/w"),
                                            std::move(cancel)},
                      vesk::support::JsonValue(args));
  }
};

std::string text_of(const tool::TypedToolOutput& out) {
  return std::get<protocol::ContentBlock::Text>(out.content.at(0).value).text;
}

TEST(WebSearch, RendersTheSummaryAndItsSources) {
  Harness h;
  h.backend->answer = WebSearchAnswer{
      "Rust 1.80 is out.", {{"https://blog.example/1", "Release notes"}, {"https://x.example", std::nullopt}}};
  // The surrounding spaces should survive into the structured output and into the backend call.
  auto out = h.call({{"query", " rust release "}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(text_of(*out),
            "Rust 1.80 is out.\n\nSources:\n- Release notes \u2014 https://blog.example/1\n- https://x.example\n");
  // The citation without a title serializes with "title":null.
  EXPECT_EQ(out->value->dump(),
            R"({"query":" rust release ","summary":"Rust 1.80 is out.","citations":[)"
            R"({"url":"https://blog.example/1","title":"Release notes"},{"url":"https://x.example","title":null}]})");
  ASSERT_EQ(h.backend->seen.size(), 1u);
  EXPECT_EQ(h.backend->seen[0].first, " rust release ");
}

TEST(WebSearch, WithoutCitationsOnlyTheSummary) {
  Harness h;
  auto out = h.call({{"query", "q"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(text_of(*out), "summary");
}

TEST(WebSearch, DomainsPassUnchangedAndDefaultToNone) {
  Harness h;
  ASSERT_TRUE(h.call({{"query", "q"}}));
  ASSERT_TRUE(h.call({{"query", "q"}, {"allowed_domains", ordered_json::array()}}));
  // In the array form fields go by position, query then allowed_domains. Order and duplicates must
  // reach the backend exactly as given.
  ASSERT_TRUE(h.call(ordered_json::array({"q", ordered_json::array({"b.org", "a.org", "b.org"})})));
  ASSERT_EQ(h.backend->seen.size(), 3u);
  EXPECT_TRUE(h.backend->seen[0].second.empty());
  EXPECT_TRUE(h.backend->seen[1].second.empty());
  EXPECT_EQ(h.backend->seen[2].second, (std::vector<std::string>{"b.org", "a.org", "b.org"}));
}

TEST(WebSearch, ArgumentErrors) {
  Harness h;
  struct Case {
    ordered_json args;
    const char* text;
  };
  // The two blank-query cases fail in run, while the others fail while reading JSON. An empty
  // array fails on its length because the positional form expects both elements.
  const Case cases[] = {
      {{{"query", "  \t"}}, "invalid arguments for `web_search`: `query` must not be empty"},
      {{{"query", ""}}, "invalid arguments for `web_search`: `query` must not be empty"},
      {{{"query", "q"}, {"allowed_domains", nullptr}},
       "invalid arguments for `web_search`: invalid type: null, expected a sequence"},
      {{{"query", "q"}, {"allowed_domains", ordered_json::array({1})}},
       "invalid arguments for `web_search`: invalid type: integer `1`, expected a string"},
      {{{"query", "q"}, {"allowed_domains", "a.org"}},
       "invalid arguments for `web_search`: invalid type: string \"a.org\", expected a sequence"},
      {ordered_json::object(), "invalid arguments for `web_search`: missing field `query`"},
      {ordered_json::array(),
       "invalid arguments for `web_search`: invalid length 0, expected struct WebSearchArgs with 2 elements"},
  };
  for (const Case& c : cases) {
    auto out = h.call(c.args);
    ASSERT_FALSE(out) << c.args.dump();
    EXPECT_EQ(out.error().message(), c.text) << c.args.dump();
  }
  // None of these argument errors should reach the backend.
  EXPECT_TRUE(h.backend->seen.empty());
}

TEST(WebSearch, BackendFailuresBecomeSearchFailed) {
  Harness h;
  h.backend->answer = std::unexpected(SearchError::rate_limited(1500));
  auto out = h.call({{"query", "q"}});
  ASSERT_FALSE(out);
  // The backend error's own message follows the search_failed prefix.
  EXPECT_EQ(out.error().message(), "search_failed: rate limited (retry after 1500ms)");
}

TEST(WebSearch, CancellingTheTurnStopsTheSearch) {
  Harness h;
  h.backend->wait_for_cancel = true;
  vesk::support::CancelSource turn;
  // This cancels about 50 ms into the call; without it the fake would wait its full 10 s.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    turn.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = h.call({{"query", "q"}}, turn.token());
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), tool::ToolError::cancelled());
  // Finishing well under the fake's 10-second give-up shows that cancellation, not the timeout,
  // ended the search.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(WebSearch, InstallAddsOneContributorOfOneTool) {
  plugin_api::ExtensionRegistryBuilder builder;
  install_web_search(builder, std::make_shared<FakeBackend>());
  auto registry = std::move(builder).build();
  ASSERT_EQ(registry.tool_contributors().size(), 1u);
  plugin_api::ExtensionContext ctx(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
  auto tools = registry.tool_contributors()[0]->tools(ctx);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->id(), "web_search");
  EXPECT_EQ(tools[0]->capabilities().kind, tool::ToolKind::Network);
  // Even arguments that would not parse as WebSearchArgs get ByPolicy approval.
  EXPECT_EQ(
      tools[0]->call_approval(*paths::AbsPath::from_bytes("/w"), vesk::support::JsonValue(ordered_json{{"x", 1}})),
      tool::ApprovalRequirement::ByPolicy);
}

}  // namespace
}  // namespace vesk::tools::web_search
