/*
 * Tests the MCP server credentials against the scripted HTTP server and store directory of an
 * AuthRig. Table tests cover the helpers: store names, metadata addresses, challenge hints,
 * resource coverage and endpoint checks. Further tests cover token requests, clients.json
 * handling, and the bearer and refresh contract the transports rely on. Tokens are seeded by
 * writing the store document directly through VendorAuthStore before ServerAuth reads it. The
 * rig's server records every request, and the tests count those requests to prove how many token
 * exchanges took place.
 */
#include "mcp/credentials.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/auth_test_rig.hpp"
#include "mcp/server.hpp"
#include "support/json_node.hpp"
#include "support/sha256.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::mcp::auth {
namespace {

using credentials::AuthTokens;
using test_support::ScriptedResponse;
using testing::AuthRig;

TEST(McpStoreName, SlugThenSixteenHexDigitsOfTheUrlsSha256) {
  // The expected names below are built from this prefix rather than written out, so the table
  // checks only the slug and its separator; the assertion pins the hash helper itself first.
  const std::string abc = support::sha256_hex("abc").substr(0, 16);
  ASSERT_EQ(abc, "ba7816bf8f01cfea");
  struct Case {
    std::string name, url, expected;
  } cases[] = {
      {"Team Tools", "abc", "team-tools-" + abc},
      {"My Server!", "abc", "my-server--" + abc},
      {"", "abc", "s-" + abc},
      {"-x", "abc", "s-x-" + abc},
      {"\xc3\xa9\xc3\xa9", "abc", "s---" + abc},
      {"t", "", "t-" + support::sha256_hex("").substr(0, 16)},
  };
  // Each result must also pass is_valid_vendor, because it becomes the vendor name the token
  // document is saved under. Per the table, names that are empty or begin with a hyphen or a
  // non-ASCII byte come out prefixed with `s-`.
  for (const auto& c : cases) {
    EXPECT_EQ(store_name(c.name, c.url), c.expected) << c.name;
    EXPECT_TRUE(credentials::is_valid_vendor(store_name(c.name, c.url))) << c.name;
  }
  // The old 32-bit hash let a chosen URL collide with another server's
  // document; two URLs now differ in the stored name.
  EXPECT_NE(store_name("t", "https://a/mcp"), store_name("t", "https://b/mcp"));
}

TEST(McpWellKnown, PathSpecificCandidateFirst) {
  struct Case {
    std::string url;
    std::vector<std::string> expected;
  } cases[] = {
      {"https://H.example/mcp/", {"https://h.example/.well-known/x/mcp", "https://h.example/.well-known/x"}},
      {"https://h/a/b?q=1#f", {"https://h/.well-known/x/a/b", "https://h/.well-known/x"}},
      {"https://h", {"https://h/.well-known/x"}},
      {"https://h/", {"https://h/.well-known/x"}},
      {"https://h:443/m", {"https://h/.well-known/x/m", "https://h/.well-known/x"}},
      {"http://h:8080/", {"http://h:8080/.well-known/x"}},
      {"http://[::1]:9/", {"http://[::1]:9/.well-known/x"}},
      {"not a url", {}},
      {"file:///etc/passwd", {}},
  };
  // Per the table, the host is lowercased, the default port 443 is dropped while 8080 is kept, and
  // the query and fragment are ignored. A bare origin or a lone slash yields only the root
  // candidate. Non-http schemes and unparseable text yield an empty list.
  for (const auto& c : cases) EXPECT_EQ(well_known(c.url, "x"), c.expected) << c.url;
}

TEST(McpResourceMetadataHint, QuotedOrBareValue) {
  struct Case {
    std::string header;
    std::optional<std::string> expected;
  } cases[] = {
      {R"(Bearer error="invalid_token", resource_metadata="meta")", "meta"},
      {"Bearer resource_metadata=meta, scope=x", "meta"},
      {"Bearer resource_metadata= , x", std::nullopt},
      {R"(Bearer resource_metadata="")", std::nullopt},
      {R"(Bearer resource_metadata="unterminated)", "unterminated"},
      {"Bearer realm=x", std::nullopt},
  };
  // A quoted value ends at its closing quote, or at the end of the header when it is unterminated.
  // A bare value ends at the comma. An empty value in either form counts as none.
  for (const auto& c : cases) EXPECT_EQ(resource_metadata_hint(c.header), c.expected) << c.header;
}

TEST(McpResourceCovers, OnlyTheServerOrASameOriginPrefix) {
  const std::string url = "https://h.example/tools/mcp";
  struct Case {
    std::string resource;
    bool covers;
  } cases[] = {
      {url, true},
      {"https://h.example/tools", true},
      {"https://h.example/tools/", true},
      {"https://H.EXAMPLE:443/", true},
      {"https://h.example", true},
      {"https://h.example/too", false},  // not a whole segment
      {"https://h.example/tools/mcp/deeper", false},
      {"https://other.example/tools/mcp", false},
      {"http://h.example/tools/mcp", false},
      {"https://h.example:8443/tools/mcp", false},
      {"https://h.example/tools?x=1", false},
      {"garbage", false},
  };
  // A covering resource is the URL itself or a same-origin ancestor that ends on a segment
  // boundary, so /tools covers /tools/mcp but /too does not. An uppercase host and an explicit
  // :443 still match. A different scheme, port or host, a deeper path, or any query is refused.
  for (const auto& c : cases) EXPECT_EQ(resource_covers(c.resource, url), c.covers) << c.resource;
}

TEST(McpInsecureEndpoint, HttpsOrLoopbackOnly) {
  EXPECT_EQ(insecure_endpoint("token", "https://a/token"), std::nullopt);
  EXPECT_EQ(insecure_endpoint("token", "http://127.0.0.1:9/token"), std::nullopt);
  EXPECT_EQ(insecure_endpoint("token", "http://localhost/token"), std::nullopt);
  EXPECT_NE(insecure_endpoint("token", "http://a.example/token"), std::nullopt);
  EXPECT_NE(insecure_endpoint("token", "ftp://a.example/token"), std::nullopt);
  EXPECT_NE(insecure_endpoint("token", "http://127.0.0.1.evil.example/"), std::nullopt);
}

TEST(McpTokenRequest, AnswersTable) {
  AuthRig rig;
  auto auth = rig.make();
  struct Case {
    ScriptedResponse answer;
    std::string expected;  // the error's text, or "ok"
  } cases[] = {
      {ScriptedResponse::status(400, R"({"error":"invalid_grant"})"),
       "the provider rejected the credential: the token endpoint refused (400 Bad Request): invalid_grant"},
      {ScriptedResponse::status(400, R"({"error":"invalid_grant","error_description":"gone"})"),
       "the provider rejected the credential: the token endpoint refused (400 Bad Request): gone"},
      {ScriptedResponse::status(200, "plain", "text/plain"), "the token endpoint answered unusably"},
      {ScriptedResponse::status(200, R"({"token_type":"bearer"})"), "the token response carried no access token"},
      {ScriptedResponse::status(200, R"({"access_token":")" + std::string((1 << 20) + 10, 'a') + R"("})"),
       "the token endpoint answered unusably: more than 1 MiB"},
      {ScriptedResponse::status(200, R"({"access_token":"A","expires_in":3600.0})"), "ok"},
  };
  // One ServerAuth and one server queue serve every case: each case enqueues one answer for /token
  // and makes one request, so the answers are consumed in table order.
  for (auto& c : cases) {
    rig.server.enqueue_for("/token", c.answer);
    auto got = auth->token_request(rig.url("/token"), {{"grant_type", "x"}}, {});
    if (c.expected == "ok") {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->access_token, "A");
      EXPECT_EQ(got->expires_at, std::nullopt);  // a fraction-typed lifetime is no lifetime
    } else {
      ASSERT_FALSE(got.has_value());
      // The check uses starts_with because the message may continue past the expected text.
      EXPECT_TRUE(got.error().message().starts_with(c.expected)) << got.error().message();
    }
  }
  const auto requests = rig.server.requests();
  ASSERT_FALSE(requests.empty());
  // Only the first request is inspected: the form goes out urlencoded, with the single field as
  // its whole body.
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "grant_type=x");

  // Never to an endpoint that would carry the grant in the clear.
  auto refused = auth->token_request("http://token.example/token", {{"grant_type", "x"}}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("only over https"), std::string::npos);
  // The http endpoint is refused before anything is sent, which the unchanged request count
  // proves.
  EXPECT_EQ(rig.server.request_count(), requests.size());
}

TEST(McpRegistrations, FileIsPrivateAtomicAndKeepsOtherServers) {
  AuthRig rig;
  auto a = rig.make("a", "https://a.example/mcp");
  auto b = rig.make("b", "https://b.example/mcp");
  EXPECT_EQ(a->registrations().value(), Registrations{});  // missing file: empty

  const Registration ra{"ida", "https://as/authorize", "https://as/token", std::nullopt};
  const Registration rb{"idb", "https://bs/authorize", "https://bs/token", "https://bs/register"};
  ASSERT_TRUE(a->remember(ra).has_value());
  ASSERT_TRUE(b->remember(rb).has_value());
  const auto clients = rig.mcp_dir() / "clients.json";
  // clients.json is written owner-only, and its text shows render_registrations' layout: server
  // URLs as keys in byte order, and an absent registration_endpoint left out of its entry.
  EXPECT_EQ(AuthRig::mode(clients), 0600u);
  EXPECT_EQ(AuthRig::read(clients),
            "{\n"
            "  \"https://a.example/mcp\": {\n"
            "    \"client_id\": \"ida\",\n"
            "    \"authorization_endpoint\": \"https://as/authorize\",\n"
            "    \"token_endpoint\": \"https://as/token\"\n"
            "  },\n"
            "  \"https://b.example/mcp\": {\n"
            "    \"client_id\": \"idb\",\n"
            "    \"authorization_endpoint\": \"https://bs/authorize\",\n"
            "    \"token_endpoint\": \"https://bs/token\",\n"
            "    \"registration_endpoint\": \"https://bs/register\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(a->registration().value(), ra);
  EXPECT_EQ(b->registration().value(), rb);

  // Concurrent sign-ins to different servers: every entry survives.
  std::vector<std::thread> writers;
  // Eight threads each build their own ServerAuth for a distinct URL and remember a client at
  // once. Together with the two entries above, all 10 must survive, which depends on each read,
  // change and write of the file happening under its lock.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      auto auth = rig.make("s", "https://s" + std::to_string(i) + ".example/");
      EXPECT_TRUE(auth->remember({"id", "https://x/a", "https://x/t", std::nullopt}).has_value());
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(a->registrations().value().size(), 10u);

  // A damaged file is an error naming it and is never overwritten.
  { std::ofstream(clients, std::ios::trunc) << ""; }
  // An empty file counts as damaged, not as an empty set of registrations.
  auto damaged = a->registration();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().message().find(clients.native() + " is not readable"), std::string::npos);
  // remember refuses to write over the damaged file, so it stays empty.
  EXPECT_FALSE(a->remember(ra).has_value());
  EXPECT_EQ(AuthRig::read(clients), "");
}

// Seeds a stale token set and the registration that can renew it.
void seed_stale(AuthRig& rig, ServerAuth& auth) {
  // The expiry lies five seconds before now, so bearer must renew. The refresh token r1 and the
  // issuer are what the renewal has to carry over, and the registration points its token endpoint
  // at the rig's /token.
  AuthTokens tokens{"old", "r1", std::nullopt, "https://issuer", auth.now() - 5};
  credentials::VendorAuthStore store(rig.auth_home().dir);
  ASSERT_TRUE(store.save_account(auth.store(), std::nullopt,
                                 credentials::AuthFile::from_tokens(credentials::AuthMode::oidc, tokens)));
  ASSERT_TRUE(auth.remember({"cid", rig.url("/authorize"), rig.url("/token"), std::nullopt}));
}

TEST(McpBearer, UnauthorizedAnswerRenewsOnceAndResendsOnce) {
  AuthRig rig;
  auto clock = std::make_shared<support::FakeClock>();
  auto auth = rig.make("tools", rig.url(), clock);
  credentials::VendorAuthStore store(rig.auth_home().dir);
  // The token expires 100 seconds after the fake clock's now, so the first request still sends it
  // unchanged.
  ASSERT_TRUE(store.save_account(auth->store(), std::nullopt,
                                 credentials::AuthFile::from_tokens(
                                     credentials::AuthMode::oidc,
                                     {"old", "r1", std::nullopt, "https://issuer", auth->now() + 100})));
  ASSERT_TRUE(auth->remember({"cid", rig.url("/authorize"), rig.url("/token"), std::nullopt}));
  rig.server.enqueue_for("/mcp", ScriptedResponse::status(401, "").header("WWW-Authenticate", "Bearer"));
  rig.server.enqueue_for("/token", ScriptedResponse::status(200, R"({"access_token":"new","expires_in":3600})"));
  rig.server.enqueue_for("/mcp", ScriptedResponse::status(200, R"({"jsonrpc":"2.0","id":1,"result":{}})"));

  // The transport's side of the contract: token, 401, one renewal, one resend.
  const auto source = bearer_source(auth);
  auto send = [&](const std::optional<std::string>& token) {
    http_client::HttpHeaders headers{{"content-type", "application/json"}};
    if (token) headers.push_back({"authorization", "Bearer " + *token});
    return auth->http().client->send({"POST", rig.url(), headers, "{}"}, {}).value().status();
  };
  // The queued 401 answers this first send whatever token it carries; the transport then asks for
  // exactly one renewal.
  EXPECT_EQ(send(source->bearer({})), 401);
  clock->advance(std::chrono::seconds(50));  // within a minute of its expiry now
  EXPECT_EQ(source->refresh({}), "new");
  EXPECT_EQ(send(source->bearer({})), 200);
  EXPECT_EQ(source->refresh({}), "new");  // fresh: adopted without another token request

  const auto requests = rig.server.requests();
  // Three requests in all: the second refresh posted nothing to /token.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer old");
  EXPECT_EQ(requests[1].path, "/token");
  // The refresh form carries the stored refresh token, the registered client id, and the server
  // URL as the resource.
  EXPECT_EQ(requests[1].body,
            "grant_type=refresh_token&refresh_token=r1&client_id=cid&resource=" + oauth::form_encode(rig.url()));
  EXPECT_EQ(requests[2].header("authorization"), "Bearer new");
  // The stored set keeps the old refresh token (the answer had none) and issuer.
  const auto stored = auth->stored().value().value();
  EXPECT_EQ(stored.access_token, "new");
  EXPECT_EQ(stored.refresh_token, "r1");
  EXPECT_EQ(stored.issuer, "https://issuer");
  // Writing the renewed set keeps the document owner-only.
  EXPECT_EQ(AuthRig::mode(rig.document(*auth)), 0600u);
}

// The lookup the composition gives the transports: a server opened over
// HTTP sends its stored sign-in's token; a server without one sends none.
TEST(McpBearer, StoredSignInsReachTheTransports) {
  AuthRig rig;
  auto auth = rig.make("tools", rig.url("/mcp"));
  credentials::VendorAuthStore store(rig.auth_home().dir);
  ASSERT_TRUE(store.save_account(auth->store(), std::nullopt,
                                 credentials::AuthFile::from_tokens(
                                     credentials::AuthMode::oidc,
                                     {"stored", std::nullopt, std::nullopt, "https://issuer", std::nullopt})));
  // Only the tools server at /mcp has a stored document. The elsewhere server at /other has none,
  // so its requests must go without an authorization header.
  const auto lookup = stored_credentials(rig.auth_home());
  auto list_from = [&](const std::string& name, const std::string& path) {
    McpOptions options;
    options.startup_timeout_ms = 8000;
    options.credentials = lookup;
    McpServer server(plugin::ResolvedMcpServer{"local", name, {plugin::McpTransport::Http{rig.url(path), {}}}, "", false},
                     options);
    return server.list_tools();
  };
  // Each server makes two requests, answered first with supportedVersions and then with an empty
  // tool list, so each path gets two queued answers and four requests are seen in all.
  for (const char* path : {"/mcp", "/other"}) {
    rig.server.enqueue_for(path, ScriptedResponse::status(
                                     200, R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28"]}})"));
    rig.server.enqueue_for(path, ScriptedResponse::status(200, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"));
  }
  ASSERT_TRUE(list_from("tools", "/mcp"));
  ASSERT_TRUE(list_from("elsewhere", "/other"));
  const auto seen = rig.server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& request : seen) {
    if (request.path == "/mcp") {
      EXPECT_EQ(request.header("authorization"), "Bearer stored");
    } else {
      EXPECT_FALSE(request.header("authorization"));
    }
  }
}

TEST(McpBearer, EightProcessesWithAStaleTokenMakeOneTokenRequest) {
  AuthRig rig;
  auto seeded = rig.make();
  seed_stale(rig, *seeded);
  // Each queued answer has a distinct access token, so a child holding new1 or later would reveal
  // a second token request; every child must end up with new0.
  for (int i = 0; i < 8; ++i) {
    rig.server.enqueue_for(
        "/token", ScriptedResponse::status(200, R"({"access_token":"new)" + std::to_string(i) +
                                                    R"(","refresh_token":"r2","expires_in":3600})"));
  }
  const std::string url = rig.url();
  // The HTTP library is loaded before forking, so no child inherits a load
  // half done on another thread.
  rig.server.enqueue_for("/warm", ScriptedResponse::status(200, "{}"));
  ASSERT_TRUE(seeded->http().client->send({"GET", rig.url("/warm")}, {}).has_value());
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A process of its own: its own ServerAuth, HTTP client and cache.
      // The lock wait is generous: on a loaded machine the first holder's
      // request may take a while, and giving up is not what is tested here.
      ServerAuth::Options options;
      options.lock_timing.wait_limit = std::chrono::seconds(60);
      auto auth = ServerAuth::create(rig.auth_home(), "tools", url, options);
      // An error from create or bearer, or no token at all, becomes none, and the child then exits
      // with 1.
      const auto token = auth ? (*auth)->bearer({}).value_or(std::nullopt) : std::nullopt;
      ::_exit(token && *token == "new0" ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit status 0 means the child received new0, the token from the first and only renewal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every process uses the one renewed token";
  }
  std::size_t token_requests = 0;
  for (const auto& r : rig.server.requests()) token_requests += r.path == "/token";
  EXPECT_EQ(token_requests, 1u);
  // The stored set now holds r2, the refresh token from the single answer that was consumed.
  EXPECT_EQ(seeded->stored().value()->refresh_token, "r2");
}

TEST(McpBearer, TokenWithoutExpiryIsNeverRefreshed) {
  AuthRig rig;
  auto auth = rig.make();
  credentials::VendorAuthStore store(rig.auth_home().dir);
  ASSERT_TRUE(store.save_account(auth->store(), std::nullopt,
                                 credentials::AuthFile::from_tokens(credentials::AuthMode::oidc,
                                                                    {"forever", "r", std::nullopt, std::nullopt,
                                                                     std::nullopt})));
  // Without an expiry the token is never stale, so both bearer and refresh return it and no
  // request reaches the server.
  EXPECT_EQ(auth->bearer({}), "forever");
  EXPECT_EQ(auth->refresh({}), "forever");
  EXPECT_EQ(rig.server.request_count(), 0u);
}

TEST(McpBearer, ADamagedStoreIsAnErrorAndTheTransportsLogIt) {
  support::logging::LogCapture log("warn");
  AuthRig rig;
  auto auth = rig.make();
  std::filesystem::create_directories(rig.mcp_dir());
  { std::ofstream(rig.document(*auth)) << "{\"accounts\": "; }
  std::filesystem::permissions(rig.document(*auth), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_FALSE(auth->has_credential().has_value());
  EXPECT_FALSE(auth->bearer({}).has_value());
  EXPECT_FALSE(auth->refresh({}).has_value());
  // The ServerAuth calls return their errors without logging anything themselves.
  EXPECT_TRUE(log.lines().empty());
  auto source = bearer_source(auth);
  EXPECT_EQ(source->bearer({}), std::nullopt);
  EXPECT_EQ(source->refresh({}), std::nullopt);
  // bearer_source logs once per call, two lines for the two calls, and answers none each time, so
  // the request goes out without a token.
  EXPECT_EQ(log.matching("the sign-in of `tools` failed; sending without a token").size(), 2u)
      << ::testing::PrintToString(log.lines());
}

TEST(McpLogout, RemovesTheDocumentAndKeepsTheRegistration) {
  AuthRig rig;
  auto auth = rig.make();
  // Logout with nothing stored answers false rather than an error.
  EXPECT_EQ(auth->logout().value(), false);
  seed_stale(rig, *auth);
  EXPECT_TRUE(auth->has_credential().value());
  EXPECT_EQ(auth->logout().value(), true);
  EXPECT_FALSE(auth->has_credential().value());
  EXPECT_FALSE(std::filesystem::exists(rig.document(*auth)));
  // Logout removed the token document, while the registration written by seed_stale remains in
  // clients.json.
  EXPECT_TRUE(auth->registration().value().has_value());
}

}  // namespace
}  // namespace vesk::mcp::auth
