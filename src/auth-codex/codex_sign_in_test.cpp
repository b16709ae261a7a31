// The shared OAuth sign-in as the codex vendor uses it, against the scripted
// server playing the issuer, over real loopback sockets and real files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth-codex/codex_auth.hpp"
#include "credentials/env_store.hpp"
#include "credentials/test_env.hpp"
#include "oauth/form.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_server.hpp"

namespace vesk::auth_codex {
namespace {

using namespace std::chrono_literals;
using credentials::testing::TempDir;
using test_support::ScriptedResponse;
using test_support::ScriptedServer;
namespace fs = std::filesystem;

// Builds a three-part token whose middle part is the payload in base64url, with a fixed first part
// and a placeholder signature. That is enough for the sign-in to read claims such as email, sub
// and exp.
std::string jwt(std::string_view payload) { return "eyJhbGciOiJub25lIn0." + oauth::base64url(payload) + ".sig"; }

// Current Unix time in seconds, used to place stored expiries before or after now.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the whole file as bytes, so the adoption test can compare the foreign file before and
// after.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sends one raw HTTP/1.1 GET over loopback and reads until the peer closes. The reply is therefore
// whole only if the listener closes after answering. A failed connect gives an empty reply.
std::string http_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// A browser that, once sent to the authorization address, asks the listener
// for its icon, follows a forged link and a stale tab, then the real redirect.
class TestBrowser final : public auth_api::LoginUi {
 public:
  void open_browser(std::string_view url) override {
    authorize = std::string(url);
    // Everything after the first '?' is the query. The parsed pairs keep their order, which the
    // sign-in test compares name by name.
    const auto query = oauth::parse_query(authorize.substr(authorize.find('?') + 1));
    for (const auto& [name, value] : query) params.emplace_back(name, value);
    const std::string redirect = param("redirect_uri");
    const std::string state = param("state");
    // For a redirect ending in ":41234/auth/callback", the text after the last ':' is
    // "41234/auth/callback", and std::stoi stops at '/', giving 41234.
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    // The visits run on another thread because login blocks while it waits for the callback. Their
    // replies are collected from the future after login returns, in the order sent.
    visits = std::async(std::launch::async, [port, state] {
      std::vector<std::string> replies;
      replies.push_back(http_get(port, "/favicon.ico"));
      replies.push_back(http_get(port, "/auth/callback?error=evil&error_description=%3Cb%3Eboom%3C%2Fb%3E"));
      replies.push_back(http_get(port, "/auth/callback?code=stale&state=not-" + state));
      replies.push_back(http_get(port, "/auth/callback?code=the-code&state=" + state));
      return replies;
    });
  }
  void show_device_code(std::string_view, std::string_view) override {}
  void notice(std::string_view text) override { notices.emplace_back(text); }

  // Returns the first value with that name, or an empty string when the name is absent.
  std::string param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return v;
    }
    return "";
  }

  std::string authorize;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> notices;
  std::future<std::vector<std::string>> visits;
};

// Records notices and ignores browser and device-code requests, for flows that must finish without
// the person.
class NoUi final : public auth_api::LoginUi {
 public:
  void open_browser(std::string_view) override {}
  void show_device_code(std::string_view, std::string_view) override {}
  void notice(std::string_view text) override { notices.emplace_back(text); }
  std::vector<std::string> notices;
};

// One scripted issuer, a temporary home and a codex sign-in wired to both, with an EnvStore for
// the API key. Tests that adopt a foreign login pass their own importer.
struct Rig {
  explicit Rig(credentials::Importer importer = {}) {
    CodexAuthConfig config = CodexAuthConfig::for_issuer(server.base_url());
    config.port = 0;  // tests run side by side
    auth = make_codex_auth(config, CodexParts{std::make_shared<credentials::EnvStore>(), home.abs(), importer});
  }
  // The per-vendor document the sign-in reads and writes under the temporary home.
  fs::path document() const { return home.path() / "auth.codex.json"; }
  // Saves an oidc-mode account named "me" with account id "acct-1" and this server as its issuer.
  // Passing nullopt as the refresh token stores an account that cannot be renewed.
  void store(std::string access, std::optional<std::int64_t> expires, std::optional<std::string> refresh = "rt-old") {
    credentials::VendorAuthStore store(home.abs());
    credentials::AuthTokens tokens{std::move(access), std::move(refresh), "acct-1", server.base_url(), expires};
    ASSERT_TRUE(store.save_account("codex", "me", credentials::AuthFile::from_tokens(credentials::AuthMode::oidc, tokens)));
  }
  // A read error and an absent account both come back as nullopt.
  std::optional<credentials::AuthFile> stored(const std::string& name = "me") const {
    return credentials::VendorAuthStore(home.abs()).load_account("codex", name).value_or(std::nullopt);
  }
  // Counts only requests to the token endpoint; each match adds the bool as 0 or 1.
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/oauth/token";
    return n;
  }

  ScriptedServer server;
  TempDir home;
  std::shared_ptr<oauth::VendorSignIn> auth;
};

// A successful token answer that expires in an hour.
ScriptedResponse grant(const std::string& access, const std::string& refresh = "rt-new") {
  return ScriptedResponse::status(200, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                                           R"(","expires_in":3600,"id_token":"ignored"})");
}

TEST(CodexSignIn, BrowserSignInChecksStateAndStoresTheAccountFromTheClaims) {
  // Captures at trace level, so the secret check at the end covers every line logged during the
  // flow.
  support::logging::LogCapture log("trace");
  Rig rig;
  // The claims give an email, which names the stored account, a subject, which becomes the
  // snapshot's account, and an expiry an hour ahead.
  const std::string access = jwt(R"({"email":"me@example.com","sub":"user-1","exp":)" +
                                 std::to_string(now_seconds() + 3600) + "}");
  rig.server.enqueue_for("/oauth/token", grant(access, "rt-1"));
  auto browser = std::make_shared<TestBrowser>();

  // Returns only after the browser's matching callback has been handled and the code exchanged.
  auto done = rig.auth->login(browser, {}, {});
  ASSERT_TRUE(done) << done.error().message();

  // The authorization address, parameter by parameter.
  EXPECT_TRUE(browser->authorize.starts_with(rig.server.base_url() + "/oauth/authorize?response_type=code&"));
  std::vector<std::string> names;
  for (const auto& [name, value] : browser->params) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                                             "code_challenge_method", "id_token_add_organizations",
                                             "codex_cli_simplified_flow", "state", "originator"}));
  EXPECT_TRUE(browser->param("redirect_uri").starts_with("http://localhost:"));
  EXPECT_EQ(browser->param("code_challenge_method"), "S256");
  // Pins the length of the generated state at 22 characters.
  EXPECT_EQ(browser->param("state").size(), 22u);
  EXPECT_EQ(browser->notices, std::vector<std::string>{"waiting for the browser to complete sign-in"});

  // What the browser saw on the way.
  const auto replies = browser->visits.get();
  EXPECT_TRUE(replies[0].starts_with("HTTP/1.1 404 Not Found"));
  EXPECT_TRUE(replies[1].starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_EQ(replies[1].find("<b>"), std::string::npos);
  EXPECT_TRUE(replies[2].starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(replies[3].starts_with("HTTP/1.1 200 OK"));

  // The token form: the verifier hashes to the challenge the browser carried.
  ASSERT_EQ(rig.token_requests(), 1u);
  const auto request = rig.server.requests().back();
  const auto form = oauth::parse_query(request.body);
  // Five fields in a fixed order; the verifier is last, and hashing it must give the challenge the
  // browser carried.
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].second, "the-code");
  EXPECT_EQ(form[2].second, browser->param("redirect_uri"));
  EXPECT_EQ(form[3].second, browser->param("client_id"));
  EXPECT_EQ(oauth::Pkce::challenge_of(form[4].second), browser->param("code_challenge"));

  // The stored account: private, named by the email claim, active.
  struct stat st {};
  ASSERT_EQ(::stat(rig.document().c_str(), &st), 0);
  // The document must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = credentials::VendorAuthStore(rig.home.abs()).document("codex");
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->active, "me@example.com");
  const auto& file = (*doc)->accounts.at("me@example.com");
  EXPECT_EQ(file.auth_mode, credentials::AuthMode::chatgpt);
  EXPECT_EQ(file.tokens->refresh_token, "rt-1");
  EXPECT_EQ(file.tokens->issuer, rig.server.base_url());
  const auto shot = rig.auth->snapshot();
  EXPECT_EQ(shot.source, "chatgpt");
  EXPECT_EQ(shot.account, "user-1");

  // Nothing secret in the trace.
  for (const auto& line : log.lines()) {
    for (const std::string& secret : {access, std::string("rt-1"), std::string("the-code"), form[4].second}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(CodexSignIn, ThreadsWithAStaleTokenShareOneRefresh) {
  Rig rig;
  rig.store("old", now_seconds() - 10);
  // The answer is held for 300 ms, so all eight callers ask while the refresh is in flight. A
  // single token request then shows they waited on the same refresh.
  rig.server.enqueue_for("/oauth/token", grant("new").pause_before_head(300ms));
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      auto headers = rig.auth->headers({});
      // Returns either the header value or the error text, so a failure shows up in the comparison
      // below.
      return headers ? headers->pairs.at(0).second : headers.error().message();
    }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), "Bearer new");
  EXPECT_EQ(rig.token_requests(), 1u);
  const auto body = rig.server.requests().back().body;
  // The refresh goes out as JSON carrying the stored refresh token "rt-old", ahead of the client
  // id and scope.
  EXPECT_TRUE(body.starts_with(R"({"grant_type":"refresh_token","refresh_token":"rt-old","client_id":")")) << body;
  EXPECT_EQ(rig.server.requests().back().header("content-type"), "application/json");
  auto stored = rig.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tokens->refresh_token, "rt-new");
  EXPECT_EQ(stored->tokens->account_id, "acct-1");
  EXPECT_EQ(stored->auth_mode, credentials::AuthMode::chatgpt);  // codex writes its own mode
}

TEST(CodexSignIn, AnUnauthorizedAnswerForcesOneRefresh) {
  Rig rig;
  rig.store("fresh", now_seconds() + 3600);
  // The token is valid for an hour, so headers() sends nothing to the issuer.
  EXPECT_EQ(rig.auth->headers({})->pairs.at(0).second, "Bearer fresh");
  EXPECT_EQ(rig.token_requests(), 0u);
  rig.server.enqueue_for("/oauth/token", grant("forced"));
  EXPECT_TRUE(rig.auth->refresh_after_unauthorized({}));
  EXPECT_EQ(rig.token_requests(), 1u);
  EXPECT_EQ(rig.auth->headers({})->pairs.at(0).second, "Bearer forced");

  // A refused refresh makes the answer false, and the stored access token stays "forced".
  rig.server.enqueue_for("/oauth/token", ScriptedResponse::status(400, R"({"error":"invalid_grant"})"));
  EXPECT_FALSE(rig.auth->refresh_after_unauthorized({}));
  EXPECT_EQ(rig.stored()->tokens->access_token, "forced");  // a failed refresh writes nothing
}

TEST(CodexSignIn, AStaleTokenWithoutRefreshTokenSaysSo) {
  Rig rig;
  rig.store("old", now_seconds() - 10, std::nullopt);
  // Pins the whole chain of wrapped messages for an expired token that has no refresh token.
  EXPECT_EQ(rig.auth->headers({}).error().message(),
            "the stored credential expired and could not be refreshed: the ChatGPT access token expired and could "
            "not be renewed: the stored credential expired and could not be refreshed: the stored credential expired "
            "and could not be refreshed: the stored credential has no refresh token");
}

TEST(CodexSignIn, RefreshedTokensWhoseWriteFailedAreKeptAndWrittenLater) {
  support::logging::LogCapture log("warn");
  Rig rig;
  rig.store("old", now_seconds() - 10);
  // The 500 ms delay keeps the exchange open while the document is swapped out.
  rig.server.enqueue_for("/oauth/token", grant("new", "rt-rotated").pause_before_head(500ms));
  auto headers = std::async(std::launch::async, [&] { return rig.auth->headers({}); });
  // Waiting for the request guarantees the swap happens mid-exchange, not before the refresh
  // starts.
  ASSERT_TRUE(rig.server.wait_for_requests(1, 10s));
  // While the exchange runs, the document becomes something that cannot be replaced.
  fs::remove(rig.document());
  // A non-empty directory at the document's path makes the refreshed tokens impossible to write
  // there.
  fs::create_directories(rig.document() / "blocker");
  auto got = headers.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->pairs.at(0).second, "Bearer new");
  // The failed write is logged once, naming the document's path.
  EXPECT_EQ(log.matching(rig.document().string()).size(), 1u);
  EXPECT_EQ(rig.auth->headers({})->pairs.at(0).second, "Bearer new");  // still from this process

  fs::remove_all(rig.document());
  // Once the path is free, the next headers() call writes the tokens kept in memory, rotated
  // refresh token included. The count of one shows no second exchange took place.
  EXPECT_EQ(rig.auth->headers({})->pairs.at(0).second, "Bearer new");
  auto stored = rig.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tokens->refresh_token, "rt-rotated");
  EXPECT_EQ(rig.token_requests(), 1u);
}

TEST(CodexSignIn, AdoptsTheToolsLoginWithoutTouchingItsFile) {
  TempDir tool;
  const fs::path foreign = tool.path() / "auth.json";
  { std::ofstream(foreign) << R"({"tokens":{"access_token":"tool-at","refresh_token":"tool-rt","account_id":"a"}})"; }
  ::chmod(foreign.c_str(), 0600);
  // A fixed old modification time. unchanged() checks both the bytes and this time, so any rewrite
  // or touch of the foreign file shows.
  timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, foreign.c_str(), old_times, 0), 0);
  const std::string bytes = slurp(foreign);
  auto unchanged = [&] {
    struct stat st {};
    ::stat(foreign.c_str(), &st);
    return slurp(foreign) == bytes && st.st_mtim.tv_sec == 1'600'000'000;
  };

  // The importer reads the other tool's login from this directory.
  Rig rig(credentials::Importer(tool.path().string(), std::nullopt));
  EXPECT_TRUE(rig.auth->has_usable_credential());
  EXPECT_EQ(rig.auth->headers({})->pairs.at(0).second, "Bearer tool-at");  // no expiry known: never stale
  auto ui = std::make_shared<NoUi>();
  // Login adopts that login instead of signing in: it sends one notice, makes no server request,
  // and stores a copy as account "default".
  ASSERT_TRUE(rig.auth->login(ui, {}, {}));
  EXPECT_EQ(ui->notices, std::vector<std::string>{"adopting the existing codex CLI login"});
  EXPECT_EQ(rig.server.request_count(), 0u);
  EXPECT_EQ(rig.stored("default")->tokens->access_token, "tool-at");
  EXPECT_TRUE(unchanged());

  // The refresh renews only the adopted copy; the foreign file keeps its old tokens.
  rig.server.enqueue_for("/oauth/token", grant("renewed"));
  EXPECT_TRUE(rig.auth->refresh_after_unauthorized({}));
  EXPECT_EQ(rig.stored("default")->tokens->access_token, "renewed");
  // Logout removes only this sign-in's document.
  ASSERT_TRUE(rig.auth->logout());
  EXPECT_FALSE(fs::exists(rig.document()));
  EXPECT_TRUE(unchanged());
  EXPECT_TRUE(rig.auth->has_usable_credential());  // the tool's login is still there, and still not ours
}

// A credential store that cannot be read.
class BrokenStore final : public credentials::CredentialStore {
 public:
  using StoreError = credentials::StoreError;
  std::expected<std::optional<std::string>, StoreError> load(const credentials::CredentialRef&) const override {
    return std::unexpected(StoreError{StoreError::Backend{"the keyring is locked"}});
  }
  std::expected<std::optional<credentials::CredentialOrigin>, StoreError> describe(
      const credentials::CredentialRef&) const override {
    return std::nullopt;
  }
  std::expected<void, StoreError> save(const credentials::CredentialRef&, std::string_view) override { return {}; }
  std::expected<bool, StoreError> remove(const credentials::CredentialRef&) override { return false; }
};

TEST(CodexSignIn, AStoreThatCannotBeReadIsLoggedRatherThanTakenForNoSignIn) {
  support::logging::LogCapture log("warn");
  // With the key unset, only the stored sign-in could make a credential usable.
  credentials::testing::ScopedEnv no_key("OPENAI_API_KEY", std::nullopt);
  Rig rig;
  { std::ofstream(rig.document()) << "{\"accounts\": "; }
  fs::permissions(rig.document(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(rig.auth->has_usable_credential());
  // An unreadable document counts as unusable and is logged once, instead of being treated
  // silently as no sign-in.
  EXPECT_EQ(log.matching("could not read the stored sign-in auth=codex").size(), 1u) << ::testing::PrintToString(log.lines());
  {
    credentials::testing::ScopedEnv key("OPENAI_API_KEY", "sk-test");
    EXPECT_TRUE(rig.auth->has_usable_credential());  // the key still serves
  }

  // A second sign-in whose key store cannot be read. With the document removed, only the API-key
  // lookup is left, and its failure is logged once.
  auto keyless = make_codex_auth(CodexAuthConfig::for_issuer(rig.server.base_url()),
                                 CodexParts{std::make_shared<BrokenStore>(), rig.home.abs(), {}});
  fs::remove(rig.document());
  EXPECT_FALSE(keyless->has_usable_credential());
  EXPECT_EQ(log.matching("could not read the stored API key auth=codex").size(), 1u)
      << ::testing::PrintToString(log.lines());
}

TEST(CodexSignIn, DescribesAKeyFromTheEnvironment) {
  credentials::testing::ScopedEnv key("OPENAI_API_KEY", "sk-test");
  Rig rig;
  EXPECT_TRUE(rig.auth->has_usable_credential());
  const auto shot = rig.auth->snapshot();
  EXPECT_EQ(shot.provider, "codex");
  EXPECT_EQ(shot.source, "env");
  // The account is a stable id derived from the key under the table's API-key label, never the key
  // itself.
  EXPECT_EQ(shot.account, oauth::stable_id("openai-api-key", "sk-test"));
  EXPECT_EQ(rig.auth->headers({})->pairs.at(0).second, "Bearer sk-test");
  // After select_account("work"), the environment key no longer counts: nothing is usable and the
  // source is empty.
  rig.auth->select_account("work");
  EXPECT_FALSE(rig.auth->has_usable_credential());
  EXPECT_EQ(rig.auth->snapshot().source, "");
  // The stable id has 36 characters, a '5' at index 14 and one of 8, 9, a or b at index 19, as in
  // the text form of a version-5 UUID.
  const std::string id = oauth::stable_id("a", "b");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

}  // namespace
}  // namespace vesk::auth_codex
