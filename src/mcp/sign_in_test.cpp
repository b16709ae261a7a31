/*
 * These tests drive `ServerAuth::login` against the scripted server of `AuthRig`.
 * `FollowingBrowser` stands in for the user by requesting the loopback redirect with a fixed code
 * and whatever state it was given. `SignInRig` queues the usual chain of scripted answers: a 401
 * challenge with a hint, the hinted protected-resource document, and authorization-server metadata
 * at its well-known path. It then counts requests and checks for written JSON files. The cases
 * cover a full sign-in, a refused code exchange, refusals that must stop before registration,
 * discovery fallbacks, and reuse of a remembered client with issuer-derived endpoints.
 */
#include <future>
#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/auth_test_rig.hpp"
#include "mcp/credentials.hpp"
#include "oauth/form.hpp"
#include "oauth/random_token.hpp"

namespace vesk::mcp::auth {
namespace {

using test_support::ScriptedResponse;
using testing::AuthRig;

// A browser that, when asked, follows the authorization address straight to
// the redirect with a code and the state it was given.
class FollowingBrowser final : public auth_api::LoginUi {
 public:
  explicit FollowingBrowser(std::shared_ptr<http_client::HttpClient> client) : client_(std::move(client)) {}
  // Waits for any pending visit so the background request does not outlive the browser object.
  ~FollowingBrowser() override {
    if (visit_.valid()) visit_.wait();
  }

  void open_browser(std::string_view url) override {
    opened.emplace_back(url);
    const std::string address(url);
    // Parses everything after the first '?', including the endpoint's own query such as tenant=t.
    // A name that appears twice keeps its last value in the map.
    for (auto& [name, value] : oauth::parse_query(address.substr(address.find('?') + 1))) params[name] = value;
    // The code is always "the-code". The state is echoed back form-encoded, so the listener's
    // state check passes.
    const std::string callback =
        params["redirect_uri"] + "?code=the-code&state=" + oauth::form_encode(params["state"]);
    // The visit runs on its own thread so `open_browser` returns and `login` can reach
    // `await_code`. The status, or -1 on a failed send, is never read.
    visit_ = std::async(std::launch::async, [client = client_, callback] {
      auto answer = client->send({"GET", callback}, {});
      return answer ? answer->status() : -1;
    });
  }
  void show_device_code(std::string_view, std::string_view) override {}
  void notice(std::string_view text) override { notices.emplace_back(text); }

  std::vector<std::string> opened;
  std::vector<std::string> notices;
  std::map<std::string, std::string> params;

 private:
  std::shared_ptr<http_client::HttpClient> client_;
  std::future<int> visit_;
};

struct SignInRig : AuthRig {
  // The issuer has a path, which places its metadata at a well-known address suffixed with "/as".
  std::string issuer() const { return url("/as"); }

  // Makes the probe return a hint pointing at /meta, so the hint is fetched before any well-known
  // address.
  void challenge_with_hint() {
    server.enqueue_for("/mcp", ScriptedResponse::status(401, "").header(
                                   "WWW-Authenticate", R"(Bearer resource_metadata=")" + url("/meta") + "\""));
  }
  void protected_resource(nlohmann::json document) {
    server.enqueue_for("/meta", ScriptedResponse::status(200, document.dump()));
  }
  void authorization_server(nlohmann::json document) {
    server.enqueue_for("/.well-known/oauth-authorization-server/as", ScriptedResponse::status(200, document.dump()));
  }
  // The authorization endpoint carries its own query, so tests can check that sign-in parameters
  // follow it with '&'.
  nlohmann::json good_server() const {
    return {{"authorization_endpoint", url("/authorize?tenant=t")},
            {"token_endpoint", url("/token")},
            {"registration_endpoint", url("/register")}};
  }
  nlohmann::json good_resource() const {
    return {{"resource", url()}, {"authorization_servers", {issuer()}}, {"scopes_supported", {"read", "write"}}};
  }

  // Counts every request the scripted server received for exactly this path, whatever its method
  // or status.
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  // Any .json file in the MCP directory counts as a write. A missing directory makes the iterator
  // error out, which is ignored and reads as nothing written.
  bool wrote_nothing() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(mcp_dir(), ignored)) {
      if (entry.path().extension() == ".json") return false;
    }
    return true;
  }
};

TEST(McpSignIn, DiscoversRegistersAuthorizesAndStores) {
  SignInRig rig;
  rig.challenge_with_hint();
  rig.protected_resource(rig.good_resource());
  rig.authorization_server(rig.good_server());
  rig.server.enqueue_for("/register",
                         ScriptedResponse::status(201, R"({"client_id":"cid","client_secret":"ignored"})"));
  rig.server.enqueue_for("/token", ScriptedResponse::status(200, R"({"access_token":"AT","refresh_token":"RT"})"));
  auto auth = rig.make();
  FollowingBrowser browser(auth->http().client);

  auto done = auth->login(browser);
  ASSERT_TRUE(done.has_value()) << done.error().message();

  ASSERT_EQ(browser.opened.size(), 1u);
  // The endpoint's tenant=t is kept, followed by the parameters in the order `login` builds them.
  EXPECT_TRUE(browser.opened[0].starts_with(rig.url("/authorize?tenant=t&response_type=code&client_id=cid&")));
  EXPECT_EQ(browser.params["code_challenge_method"], "S256");
  EXPECT_EQ(browser.params["resource"], rig.url());
  EXPECT_EQ(browser.params["scope"], "read write");
  // The space between scopes is form-encoded as '+'.
  EXPECT_NE(browser.opened[0].find("scope=read+write"), std::string::npos);
  EXPECT_EQ(browser.notices, std::vector<std::string>{"waiting for the browser to authorize `tools`"});

  const auto requests = rig.server.requests();
  // The five requests are the probe, /meta, authorization-server metadata, registration and token
  // exchange. Registration is therefore second to last.
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(requests[1].path, "/meta");  // the hint before any well-known address
  const auto& registration = requests[requests.size() - 2];
  EXPECT_EQ(registration.path, "/register");
  EXPECT_EQ(nlohmann::json::parse(registration.body),
            nlohmann::json::parse(R"({"client_name":"vesk","redirect_uris":[")" + browser.params["redirect_uri"] +
                                  R"("],"grant_types":["authorization_code","refresh_token"],)"
                                  R"("response_types":["code"],"token_endpoint_auth_method":"none"})"));
  const auto& exchange = requests.back();
  EXPECT_EQ(exchange.path, "/token");
  auto form = oauth::parse_query(exchange.body);
  // The fields are grant_type, code, redirect_uri, client_id, code_verifier and resource in that
  // order, so index 4 is the verifier. Its challenge must match the one sent to the browser.
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].second, "the-code");
  EXPECT_EQ(oauth::Pkce::challenge_of(form[4].second), browser.params["code_challenge"]);
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"resource", rig.url()}));

  const auto stored = auth->stored().value().value();
  EXPECT_EQ(stored.access_token, "AT");
  EXPECT_EQ(stored.refresh_token, "RT");
  // The token answer had no expires_in, so no expiry is stored.
  EXPECT_EQ(stored.expires_at, std::nullopt);
  EXPECT_EQ(stored.issuer, rig.issuer());
  EXPECT_EQ(AuthRig::mode(rig.document(*auth)), 0600u);
  // The newly registered client is remembered along with all three endpoints of this sign-in.
  EXPECT_EQ(auth->registration().value(),
            (Registration{"cid", rig.url("/authorize?tenant=t"), rig.url("/token"), rig.url("/register")}));
  EXPECT_EQ(auth->fresh_cached(), "AT");
}

TEST(McpSignIn, FailedCodeExchangeWritesNothing) {
  SignInRig rig;
  rig.challenge_with_hint();
  rig.protected_resource(rig.good_resource());
  rig.authorization_server(rig.good_server());
  rig.server.enqueue_for("/register", ScriptedResponse::status(201, R"({"client_id":"cid"})"));
  // The token endpoint refuses only after discovery, registration and the browser step have all
  // succeeded.
  rig.server.enqueue_for("/token", ScriptedResponse::status(400, R"({"error":"invalid_grant"})"));
  // With the directory present, `wrote_nothing` checks for files rather than passing because no
  // directory exists.
  std::filesystem::create_directories(rig.mcp_dir());  // as after an earlier sign-in to another server
  auto auth = rig.make();
  FollowingBrowser browser(auth->http().client);

  auto done = auth->login(browser);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "the provider rejected the credential: the token endpoint refused (400 Bad Request): invalid_grant");
  EXPECT_EQ(rig.count("/register"), 1u);
  EXPECT_TRUE(rig.wrote_nothing()) << "neither the registration nor tokens before the exchange succeeded";
  // Although /register answered, its client id was never remembered.
  EXPECT_EQ(auth->registration().value(), std::nullopt);
  EXPECT_FALSE(auth->has_credential().value());
}

// Each case stops before any registration or browser: either at the check
// under test, or (when it passes) at the missing registration endpoint.
TEST(McpSignIn, RefusesForeignResourcesAndCleartextEndpointsBeforeRegistering) {
  const std::string no_client = "`tools` offers no client registration and vesk has no client id for it";
  // A null `resource` or `server` means the good default. When `server` is null the registration
  // endpoint is removed, so a case whose check passes stops at `no_client`.
  struct Case {
    std::string label;
    std::function<nlohmann::json(const SignInRig&)> resource;
    std::function<nlohmann::json(const SignInRig&)> server;
    std::string expected;  // start of the error's text
  } cases[] = {
      {"the server's own URL", [](auto& r) { return r.good_resource(); }, nullptr, no_client},
      {"no resource", [](auto& r) { auto d = r.good_resource(); d.erase("resource"); return d; }, nullptr, no_client},
      {"a same-origin prefix", [](auto& r) { auto d = r.good_resource(); d["resource"] = r.url("/"); return d; },
       nullptr, no_client},
      {"another origin",
       [](auto& r) { auto d = r.good_resource(); d["resource"] = "https://victim.example/mcp"; return d; }, nullptr,
       "`tools` published OAuth metadata for another resource (https://victim.example/mcp)"},
      {"another path on the origin",
       [](auto& r) { auto d = r.good_resource(); d["resource"] = r.url("/other"); return d; }, nullptr,
       "`tools` published OAuth metadata for another resource"},
      {"cleartext authorization endpoint", nullptr,
       [](auto& r) { auto d = r.good_server(); d["authorization_endpoint"] = "http://as.example/a"; return d; },
       "refusing the authorization endpoint http://as.example/a"},
      {"cleartext token endpoint", nullptr,
       [](auto& r) { auto d = r.good_server(); d["token_endpoint"] = "http://as.example/t"; return d; },
       "refusing the token endpoint http://as.example/t"},
      {"cleartext registration endpoint", nullptr,
       [](auto& r) { auto d = r.good_server(); d["registration_endpoint"] = "http://as.example/r"; return d; },
       "refusing the registration endpoint http://as.example/r"},
  };
  // Each case gets a fresh rig and server, so queued answers and recorded requests never leak
  // between cases.
  for (const auto& c : cases) {
    SignInRig rig;
    rig.challenge_with_hint();
    rig.protected_resource(c.resource ? c.resource(rig) : rig.good_resource());
    auto server = c.server ? c.server(rig) : rig.good_server();
    if (!c.server) server.erase("registration_endpoint");
    rig.authorization_server(server);
    auto auth = rig.make();
    FollowingBrowser browser(auth->http().client);
    auto done = auth->login(browser);
    ASSERT_FALSE(done.has_value()) << c.label;
    EXPECT_TRUE(done.error().message().starts_with(c.expected)) << c.label << ": " << done.error().message();
    EXPECT_TRUE(browser.opened.empty()) << c.label;
    EXPECT_EQ(rig.count("/register"), 0u) << c.label;
    EXPECT_TRUE(rig.wrote_nothing()) << c.label;
  }
}

TEST(McpSignIn, MetadataDiscoveryFallbacks) {
  // A hint that answers 404, then an oversized document, then an empty list
  // of servers: nothing usable, and the message names every candidate.
  SignInRig rig;
  rig.challenge_with_hint();
  rig.server.enqueue_for("/meta", ScriptedResponse::status(404, "{}"));
  nlohmann::json huge = rig.good_resource();
  // One byte over 1 MiB, so this candidate is dropped as too large and discovery moves on.
  huge["padding"] = std::string((1 << 20) + 1, 'x');
  // The path-specific well-known address for /mcp is tried before the root one.
  rig.server.enqueue_for("/.well-known/oauth-protected-resource/mcp", ScriptedResponse::status(200, huge.dump()));
  rig.server.enqueue_for("/.well-known/oauth-protected-resource",
                         ScriptedResponse::status(200, R"({"authorization_servers":[]})"));
  auto auth = rig.make();
  FollowingBrowser browser(auth->http().client);
  auto done = auth->login(browser);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            fmt::format("`tools` published no OAuth metadata at {} or {} or {}, so vesk cannot tell where to sign in",
                        rig.url("/meta"), rig.url("/.well-known/oauth-protected-resource/mcp"),
                        rig.url("/.well-known/oauth-protected-resource")));
}

TEST(McpSignIn, ReusesARememberedClientAndDerivesEndpointsFromTheIssuer) {
  SignInRig rig;
  // The probe is refused outright: the well-known address still leads on.
  rig.server.enqueue_for("/mcp", ScriptedResponse::status(200, "{}"));
  rig.server.enqueue_for("/.well-known/oauth-protected-resource/mcp",
                         ScriptedResponse::status(200, nlohmann::json{{"authorization_servers", {rig.url("/as/")}}}.dump()));
  rig.server.enqueue_for("/as/token", ScriptedResponse::status(200, R"({"access_token":"AT","expires_in":60})"));
  auto auth = rig.make();
  // The remembered token endpoint equals the derived one, so client "kept" is reused and its old
  // authorize endpoint is replaced after sign-in.
  ASSERT_TRUE(auth->remember({"kept", "https://old/authorize", rig.url("/as/token"), std::nullopt}));
  FollowingBrowser browser(auth->http().client);
  // The clock runs on during the sign-in: a second may turn between the
  // token's arrival and either look at it.
  const auto before = auth->now();
  auto done = auth->login(browser);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(browser.opened.at(0).starts_with(rig.url("/as/authorize?response_type=code&client_id=kept&")));
  // The protected-resource document listed no scopes, so no scope parameter is sent.
  EXPECT_EQ(browser.params.count("scope"), 0u);
  EXPECT_EQ(rig.count("/as/register"), 0u);
  EXPECT_EQ(rig.count("/as/token"), 1u);
  EXPECT_EQ(auth->registration().value(),
            (Registration{"kept", rig.url("/as/authorize"), rig.url("/as/token"), rig.url("/as/register")}));
  const auto expires_at = auth->stored().value()->expires_at;
  // With expires_in 60, the expiry must fall within 60 seconds of the clock reading taken before
  // or after sign-in.
  EXPECT_GE(expires_at, before + 60);
  EXPECT_LE(expires_at, auth->now() + 60);
}

}  // namespace
}  // namespace vesk::mcp::auth
