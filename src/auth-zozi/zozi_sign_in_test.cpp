// What the zozi sign-in does differently: discovery of its endpoints, its
// authorization address, its refresh form and its request headers.
#include <future>

#include <gtest/gtest.h>

#include "auth-zozi/zozi_auth.hpp"
#include "credentials/env_store.hpp"
#include "credentials/test_env.hpp"
#include "oauth/form.hpp"
#include "tests/support/scripted_server.hpp"

namespace vesk::auth_zozi {
namespace {

using namespace std::chrono_literals;
using credentials::testing::TempDir;
using test_support::ScriptedResponse;
using test_support::ScriptedServer;

// Builds a three-part token whose middle part is the base64url of the given JSON payload; that
// part carries the claims the test relies on.
std::string zozi_jwt(std::string_view payload) { return "e30." + oauth::base64url(payload) + ".sig"; }

// Current Unix seconds, used to build an exp claim relative to now.
std::int64_t zozi_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Counts the recorded requests for one path, which shows whether discovery answered from the cache
// or fetched again.
std::size_t count_path(const ScriptedServer& server, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == path;
  return n;
}

TEST(ZoziDiscovery, ResolvesEndpointsOnlyToSafeDiscoveredAddresses) {
  ScriptedServer server;
  auto clock = std::make_shared<support::FakeClock>();
  oauth::HttpContext http{*http_client::HttpClient::create(), clock};
  DiscoveryCache cache;
  const std::string issuer = server.base_url();
  const std::string well_known = "/.well-known/openid-configuration";
  auto resolve = [&](Endpoint which, const std::string& configured, const std::string& from) {
    return resolve_endpoint(cache, http, which, configured, from, {});
  };

  // A failing document is not remembered.
  server.enqueue_for(well_known, ScriptedResponse::status(404, "{}"));
  // The 404 leaves the default and is not kept, so the next resolve fetches again; that is why the
  // count is 2 after two resolves.
  EXPECT_EQ(resolve(Endpoint::token, issuer + "/oauth2/token", issuer), issuer + "/oauth2/token");
  server.enqueue_for(well_known,
                     ScriptedResponse::status(200, R"({"token_endpoint":"https://tokens.example/t",
      "authorization_endpoint":"http://evil.example/authorize","device_authorization_endpoint":null,"issuer":"x"})"));
  // The issuer with "//" normalises to the same key, and the https token endpoint is accepted.
  EXPECT_EQ(resolve(Endpoint::token, issuer + "/oauth2/token", issuer + "//"), "https://tokens.example/t");
  EXPECT_EQ(count_path(server, well_known), 2u);
  // Plain http to another host is not believed; a missing endpoint means the default.
  EXPECT_EQ(resolve(Endpoint::authorization, issuer + "/oauth2/authorize", issuer), issuer + "/oauth2/authorize");
  EXPECT_EQ(resolve(Endpoint::device_authorization, issuer + "/oauth2/device/code", issuer),
            issuer + "/oauth2/device/code");
  // A configured endpoint of its own is used without asking anyone.
  EXPECT_EQ(resolve(Endpoint::token, "https://mine.example/token", issuer), "https://mine.example/token");
  EXPECT_EQ(count_path(server, well_known), 2u);

  // At 3599s the entry is still fresh, so no request is made.
  clock->advance(3599s);
  EXPECT_EQ(resolve(Endpoint::token, issuer + "/oauth2/token", issuer), "https://tokens.example/t");
  EXPECT_EQ(count_path(server, well_known), 2u);
  // One more second makes the age 3600s, which is no longer under the hour, so the third request
  // is made.
  clock->advance(1s);
  server.enqueue_for(well_known, ScriptedResponse::status(200, R"({"token_endpoint":"http://127.0.0.1:9/t"})"));
  // A loopback http address from discovery is accepted.
  EXPECT_EQ(resolve(Endpoint::token, issuer + "/oauth2/token", issuer), "http://127.0.0.1:9/t");
  EXPECT_EQ(count_path(server, well_known), 3u);
}

TEST(ZoziSignIn, AuthorizationAddressKeepsTheEndpointsQuery) {
  const ZoziAuthConfig config = ZoziAuthConfig::for_issuer("https://issuer.example/");
  EXPECT_EQ(config.issuer, "https://issuer.example");
  // The ten scopes total 125 characters; nine joining spaces make 134.
  EXPECT_EQ(config.scope_param().size(), 134u);
  const oauth::Pkce pkce{"v", "ch"};
  auto url = authorize_url("https://issuer.example/authorize?tenant=a#frag", config, "http://127.0.0.1:5/callback",
                           pkce, "st");
  ASSERT_TRUE(url);
  // The endpoint's "tenant=a" stays first and the seven pairs follow after '&'. The redirect is
  // percent-encoded, and the fragment returns at the end.
  EXPECT_EQ(*url, "https://issuer.example/authorize?tenant=a&response_type=code&client_id=" + config.client_id +
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&scope=" +
                      oauth::form_encode(config.scope_param()) +
                      "&state=st&code_challenge=ch&code_challenge_method=S256#frag");
  EXPECT_EQ(authorize_url("not a url", config, "r", pkce, "s").error().message(),
            "authorize endpoint is not a URL: not an absolute http(s) address");
}

// A login UI that shows nothing, so the device flow runs without interaction.
class SilentUi final : public auth_api::LoginUi {
 public:
  void open_browser(std::string_view) override {}
  void show_device_code(std::string_view, std::string_view) override {}
  void notice(std::string_view) override {}
};

TEST(ZoziSignIn, DeviceCodeSignInThenRefreshWithThePrincipal) {
  ScriptedServer server;
  TempDir home;
  auto delay = std::make_shared<support::FakeClock>();
  // The delay clock is fake, so the device-code polling wait can be advanced by hand; Importer{}
  // stands in for the default Importer::from_env().
  auto auth = make_zozi_auth(ZoziAuthConfig::for_issuer(server.base_url()),
                             ZoziParts{std::make_shared<credentials::EnvStore>(), home.abs(), credentials::Importer{},
                                       std::make_shared<support::SystemClock>(), delay});
  // The first access token expired five seconds ago, so the next headers call must refresh it. Its
  // principal id holds a space to check form encoding.
  const std::string first = zozi_jwt(R"({"sub":"user-9","principal_type":"User","principal_id":"p 1","exp":)" +
                                     std::to_string(zozi_now() - 5) + "}");
  server.enqueue_for("/oauth2/device/code",
                     ScriptedResponse::status(200, R"({"device_code":"d","user_code":"U-1","verification_uri":"v"})"));
  server.enqueue_for("/oauth2/token",
                     ScriptedResponse::status(200, R"({"access_token":")" + first + R"(","refresh_token":"r1"})"));
  // Login blocks while polling, so it runs on another thread. The test waits until that thread
  // sleeps, then advances the fake clock 5s so the poll reaches the token answer.
  auto login = std::async(std::launch::async, [&] { return auth->login(std::make_shared<SilentUi>(), {true}, {}); });
  ASSERT_TRUE(delay->wait_for_sleepers(1));
  delay->advance(5s);
  auto done = login.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(auth->snapshot().source, "device-code");
  EXPECT_EQ(auth->snapshot().account, "user-9");

  // The stored token is already stale: the refresh names its principal and keeps the mode.
  server.enqueue_for("/oauth2/token", ScriptedResponse::status(200, R"({"access_token":"second"})"));
  // This call finds the stored token stale and refreshes it before building the headers.
  auto headers = auth->headers({});
  ASSERT_TRUE(headers) << headers.error().message();
  EXPECT_EQ(headers->pairs, (std::vector<std::pair<std::string, std::string>>{
                                {"authorization", "Bearer second"},
                                {"x-zozi-client-version", "1.0.13"},
                                {"x-zozi-client-identifier", "vesk"}}));
  // The refresh form carries the principal claims after the standard fields, with the space in "p
  // 1" encoded as '+'.
  EXPECT_EQ(server.requests().back().body,
            "grant_type=refresh_token&refresh_token=r1&client_id=" +
                ZoziAuthConfig::defaults().client_id + "&principal_type=User&principal_id=p+1");
  // The source stays "device-code" after the refresh.
  EXPECT_EQ(auth->snapshot().source, "device-code");
  // The refresh answer held no refresh token, yet the stored one is still "r1".
  EXPECT_EQ(credentials::VendorAuthStore(home.abs()).load_account("zozi", std::nullopt).value()->tokens->refresh_token,
            "r1");

  // A refusal reads as the vendor's own words, nested.
  server.enqueue_for("/oauth2/token",
                     ScriptedResponse::status(400, R"({"error":"invalid_grant","error_description":"Refresh token expired"})"));
  // A 400 invalid_grant makes the refresh report failure; after logout no credential remains
  // usable.
  EXPECT_FALSE(auth->refresh_after_unauthorized({}));
  ASSERT_TRUE(auth->logout());
  EXPECT_FALSE(auth->has_usable_credential());
}

}  // namespace
}  // namespace vesk::auth_zozi
