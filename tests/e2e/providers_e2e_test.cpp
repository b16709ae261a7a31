// The codex and zozi vendors end to end: `vesk models` and `vesk exec` in a
// temporary home holding a sign-in document, against the scripted server
// standing in for the vendor.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

#include "e2e_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::test_support::ScriptedResponse;
using vesk::test_support::ScriptedServer;

struct ProviderRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets its own temporary directory holding the `project` directory vesk runs in and the
// `home` directory given as VESK_HOME. `dir_` is initialised from `tmp_`, so `tmp_` must stay
// declared before it.
class SignedInVendor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "project");
    std::filesystem::create_directories(dir_ / "home");
  }
  // A signed-in account whose token is good for another hour.
  void sign_in(const std::string& vendor, const std::string& mode, const std::string& token) {
    // Seconds since the epoch. `expires_at` is one hour past this, and the issuer is the scripted
    // server's own address.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const auto doc = dir_ / "home" / ("auth." + vendor + ".json");
    std::ofstream(doc) << R"({"schema_version":2,"active":"me","accounts":{"me":{"auth_mode":")" << mode
                       << R"(","tokens":{"access_token":")" << token << R"(","refresh_token":"rt","issuer":")"
                       << server_.base_url() << R"(","expires_at":)" << now + 3600 << "}}}}";
    // `permissions` replaces the mode by default, so the sign-in document ends up readable and
    // writable by its owner only, with every other bit cleared.
    std::filesystem::permissions(doc, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  void write_config(const std::string& text) {
    // Each call overwrites the whole configuration, always leading with full-access sandboxing.
    // The caller's `provider` and `[providers.*]` lines follow it.
    std::ofstream(dir_ / "home" / "config.toml") << "sandbox_mode = \"danger_full_access\"\n" << text;
  }

  // The child's environment drops vesk's own variables, then points both vendors' base URLs at the
  // scripted server. Tests therefore reach only the server's queued responses.
  ProviderRun run(std::vector<std::string> args) {
    vesk::support::ProcessSpec spec;
    spec.argv = {VESK_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = dir_ / "project";
    spec.env_remove = vesk::e2e::kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()},
                    {"VESK_HOME", (dir_ / "home").string()},
                    {"VESK_CREDENTIAL_STORE", "file"},
                    {"OPENAI_BASE_URL", server_.base_url() + "/v1"},
                    {"XAI_BASE_URL", server_.base_url() + "/v1"}};
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + 90s;
    auto result = vesk::support::run(std::move(spec), {}, limits);
    // If vesk cannot be started, the test fails here and a default `ProviderRun` comes back with
    // status -1, so the caller's status assertion fails as well.
    if (!result) {
      ADD_FAILURE() << "could not run vesk: " << result.error().message;
      return {};
    }
    // A child that ended without an exit code, such as one killed by a signal, is reported as -1.
    return {result->status.code.value_or(-1), std::move(result->out.bytes), std::move(result->err.bytes)};
  }

  // One streamed Responses-API reply whose only part is `words` as text.
  static ScriptedResponse reply(const std::string& words) {
    vesk::test_support::ModelReply r;
    r.parts = {vesk::test_support::text({words})};
    return vesk::test_support::responses_stream(r);
  }

  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-providers-e2e"};
  std::filesystem::path dir_ = tmp_.path();
};

// The entry marked `"visibility":"hide"` must not be printed. The printout shows the display name,
// context and effort levels of the visible model only.
TEST_F(SignedInVendor, CodexModelsComeFromTheVendorThenFromTheCache) {
  sign_in("codex", "chatgpt", "at-codex");
  server_.enqueue_for("/v1/models", ScriptedResponse::status(200, R"({"models":[
      {"slug":"gpt-a","display_name":"A","context_window":1000,
       "supported_reasoning_levels":[{"effort":"low"},{"effort":"high"}],"default_reasoning_level":"high"},
      {"slug":"gpt-hidden","visibility":"hide"}]})"));
  const ProviderRun first = run({"models", "codex"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "gpt-a\n  A\n  context: 1000 tokens\n  effort: low, high (default: high)\n");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/models?client_version=26.4.0");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer at-codex");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "home" / "cache" / "models" / "codex.json"));

  // Fresh in the cache now: no second request.
  const ProviderRun second = run({"models", "codex"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  // The request count is still 1 because the second listing is served from
  // `cache/models/codex.json`.
  EXPECT_EQ(server_.request_count(), 1u);
}

// A 503 from the vendor makes vesk print its built-in zozi catalog instead. The vendor's answer is
// not cached, so no cache file is written.
TEST_F(SignedInVendor, ZoziModelsFallBackOnTheBuiltInCatalog) {
  sign_in("zozi", "oidc", "at-zozi");
  server_.enqueue_for("/v1/models", ScriptedResponse::status(503, "busy"));
  const ProviderRun o = run({"models", "zozi"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "zozi-4.6\n  Zozi 4.6\n  xAI's latest frontier model\n  context: 500000 tokens\n"
            "  effort: low, medium, high, xhigh (default: high)\n"
            "zozi-4.5\n  Zozi 4.5\n  context: 500000 tokens\n  effort: low, medium, high (default: high)\n");
  EXPECT_EQ(server_.requests().at(0).header("authorization"), "Bearer at-zozi");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / "cache" / "models" / "zozi.json"));
}

TEST_F(SignedInVendor, ExecStreamsThroughEachVendor) {
  struct Case {
    std::string vendor;
    std::string mode;
    std::vector<std::string> session_headers;
  };
  // Codex sends one session header; zozi sends two, which must carry the same value.
  const Case cases[] = {{"codex", "chatgpt", {"session-id"}}, {"zozi", "oidc", {"x-zozi-conv-id", "x-zozi-session-id"}}};
  for (const auto& c : cases) {
    sign_in(c.vendor, c.mode, "at-" + c.vendor);
    write_config("provider = \"" + c.vendor + "\"\nmodel = \"test-model\"\n");
    server_.enqueue_for("/v1/responses", reply("hello from " + c.vendor));
    // Only printed when the count check fails.
    const std::size_t before = server_.request_count();
    const ProviderRun o = run({"exec", "--approval", "never", "say hello"});
    ASSERT_EQ(o.status, 0) << c.vendor << ": " << o.err;
    EXPECT_NE(o.out.find("hello from " + c.vendor), std::string::npos) << o.out;
    std::vector<vesk::test_support::RecordedRequest> turns;
    // The recorded requests span every case run so far, so the zozi case sees codex's earlier turn
    // too. That is why 1 is expected for codex and 2 for zozi, and why `back()` is the current
    // vendor's turn.
    for (const auto& r : server_.requests()) {
      if (r.path == "/v1/responses") turns.push_back(r);
    }
    ASSERT_EQ(turns.size(), c.vendor == "codex" ? 1u : 2u) << before;
    const auto& turn = turns.back();
    EXPECT_EQ(turn.header("authorization"), "Bearer at-" + c.vendor);
    std::string session;
    for (const auto& name : c.session_headers) {
      const auto value = turn.header(name);
      ASSERT_TRUE(value) << c.vendor << " " << name;
      EXPECT_EQ(value->size(), 36u);
      // The first header's value becomes the reference, and each later header must equal it.
      if (session.empty()) session = *value;
      EXPECT_EQ(*value, session);
    }
    // The subscription backends take neither an output limit nor a temperature.
    const auto body = nlohmann::json::parse(turn.body);
    EXPECT_FALSE(body.contains("max_output_tokens")) << c.vendor;
    EXPECT_FALSE(body.contains("temperature")) << c.vendor;
    EXPECT_EQ(body["model"], "test-model");
  }
}

// The model asks for a search; the hosted search stays within the configured
// domains and is refused outright when the model asks only for others.
TEST_F(SignedInVendor, ZoziHostedSearchKeepsToTheConfiguredDomains) {
  sign_in("zozi", "oidc", "at-zozi");
  write_config("provider = \"zozi\"\nmodel = \"test-model\"\n"
               "[providers.zozi]\ndefault_model = \"search-model\"\n"
               "[providers.zozi.web_search]\nmode = \"live\"\nallowed_domains = [\"docs.example\"]\n");
  // A reply in which the model calls `web_search` and then stops for tool use. The JSON arguments
  // are given in two pieces, with `domains` spliced in as the `allowed_domains` array.
  auto asks = [](const std::string& domains) {
    vesk::test_support::ModelReply r;
    r.parts = {vesk::test_support::tool_call("call-1", "web_search",
                                             {R"({"query":"release date",)", R"("allowed_domains":)" + domains + "}"})};
    r.stop = vesk::test_support::ReplyStop::tool_use;
    return vesk::test_support::responses_stream(r);
  };
  // Re-reads every Responses request recorded so far, across both runs, parsed as JSON.
  auto turns = [&] {
    std::vector<nlohmann::json> bodies;
    for (const auto& r : server_.requests()) {
      if (r.path == "/v1/responses") bodies.push_back(nlohmann::json::parse(r.body));
    }
    return bodies;
  };

  // First run: the model asks only for a domain outside the configuration. No search request is
  // made, so there are just two bodies, and the second hands the refusal back to the model.
  server_.enqueue_for("/v1/responses", asks(R"(["evil.example"])"));
  server_.enqueue_for("/v1/responses", reply("could not search"));
  const ProviderRun refused = run({"exec", "--approval", "never", "when is the release?"});
  ASSERT_EQ(refused.status, 0) << refused.err;
  auto bodies = turns();
  ASSERT_EQ(bodies.size(), 2u);  // the two turns, no search
  EXPECT_NE(bodies[1].dump().find("none of the requested domains is among the configured ones"), std::string::npos)
      << bodies[1].dump();

  // Second run queues three responses: the tool call, a non-streamed search answer and the final
  // reply. Bodies 2 to 4 belong to this run, and body 3 is the search request.
  server_.enqueue_for("/v1/responses", asks(R"(["docs.example","other.example"])"));
  server_.enqueue_for("/v1/responses", ScriptedResponse::status(200, R"({"output":[{"type":"message","content":[
      {"type":"output_text","text":"It ships in May.","annotations":[{"url":"https://docs.example/r","title":"Release"}]}]}]})"));
  server_.enqueue_for("/v1/responses", reply("May"));
  const ProviderRun searched = run({"exec", "--approval", "never", "when is the release?"});
  ASSERT_EQ(searched.status, 0) << searched.err;
  bodies = turns();
  ASSERT_EQ(bodies.size(), 5u);
  const auto& search = bodies[3];
  EXPECT_EQ(search["input"], "release date");
  // The search uses the `default_model` from `[providers.zozi]`, not the session's `test-model`.
  EXPECT_EQ(search["model"], "search-model");
  // `other.example` has been dropped from the filter, leaving only the configured domain.
  EXPECT_EQ(search["tools"].dump(), R"([{"filters":{"allowed_domains":["docs.example"]},"type":"web_search"}])");
  EXPECT_EQ(search["stream"], false);
  // The search answer's text is passed back to the model in the following turn.
  EXPECT_NE(bodies[4].dump().find("It ships in May."), std::string::npos);
  EXPECT_NE(searched.out.find("May"), std::string::npos);
}

}  // namespace
