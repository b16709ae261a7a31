#include "oauth/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "oauth/form.hpp"
#include "oauth/random_token.hpp"

namespace vesk::oauth {
namespace {

using namespace std::chrono_literals;
using auth_api::AuthError;

// A browser that sends one request and reads the whole reply.
std::string browse(std::uint16_t port, std::string_view request) {
  // Returns "connect failed" when nothing listens on the port, which the cancellation test relies
  // on. MSG_NOSIGNAL on the sends below makes a write to a dropped connection fail quietly instead
  // of raising SIGPIPE.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // In small pieces: the listener must put the head back together.
  for (std::size_t i = 0; i < request.size(); i += 7) {
    ::send(fd, request.data() + i, std::min<std::size_t>(7, request.size() - i), MSG_NOSIGNAL);
  }
  std::string reply;
  char buffer[4096];
  // Reads until recv gives 0 or an error, so browse returns only after the listener closes its
  // side; a listener that kept the connection open would block the test here.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

std::string get(std::uint16_t port, std::string_view target) {
  return browse(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Port 0 lets the system pick a free port, which is read back through port().
struct Listening {
  Listening() {
    auto bound = Loopback::bind("127.0.0.1", 0, "/callback");
    if (!bound) throw std::runtime_error(bound.error());
    listener.emplace(std::move(*bound));
    port = *listener->port();
  }
  // The lambda captures this, and a std::async future's destructor waits for its thread, so each
  // future must be declared after its Listening and so destroyed first.
  std::future<std::expected<std::string, AuthError>> wait(std::string state, support::CancelToken cancel = {}) {
    return std::async(std::launch::async, [this, state, cancel] {
      return listener->await_code(state, 300s, clock, cancel);
    });
  }
  std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
  std::optional<Loopback> listener;
  std::uint16_t port = 0;
};

// Requests on other paths, with a missing or wrong state, or that are not GETs are answered or
// dropped while the wait goes on; only the last redirect, carrying st-1, ends it.
TEST(Loopback, OnlyTheRedirectWithThisStateEndsTheWait) {
  Listening l;
  EXPECT_EQ(*l.listener->redirect_uri(), "http://127.0.0.1:" + std::to_string(l.port) + "/callback");
  EXPECT_NE(l.port, 0);
  auto code = l.wait("st-1");

  const std::string favicon = get(l.port, "/favicon.ico");
  EXPECT_TRUE(favicon.starts_with("HTTP/1.1 404 Not Found\r\n")) << favicon;
  EXPECT_TRUE(favicon.ends_with("\r\n\r\nNot found."));

  // A forged error without any state: refused, its words escaped, nothing ends.
  const std::string forged = get(l.port, "/callback?error=evil&error_description=%3Cscript%3Ealert(1)%3C/script%3E");
  // A missing state outranks the error in the query, so the reply gives the state message rather
  // than the provider's words.
  EXPECT_TRUE(forged.starts_with("HTTP/1.1 400 Bad Request\r\n")) << forged;
  EXPECT_EQ(forged.find("<script>"), std::string::npos);
  EXPECT_NE(forged.find("the redirect did not carry the state this login issued"), std::string::npos);

  const std::string stale = get(l.port, "/callback?code=old&state=st-0");
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 400 Bad Request\r\n")) << stale;

  // Not GET, and a client that says nothing useful: closed without reply.
  EXPECT_EQ(browse(l.port, "POST /callback?code=c&state=st-1 HTTP/1.1\r\n\r\n"), "");
  // Nine thousand bytes with no line end never form a request line, and the connection is closed
  // with no reply.
  EXPECT_EQ(browse(l.port, std::string(9000, 'x')), "");
  // A zero timeout polls the future: none of the requests above ended the wait.
  EXPECT_EQ(code.wait_for(0s), std::future_status::timeout);

  // Of the two code parameters, the later one is used, and form decoding turns + into a space and
  // %21 into !, giving "the code!".
  const std::string ok = get(l.port, "/callback?code=first&code=the+code%21&state=st-1");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("Content-Length: 123\r\n"), std::string::npos);
  EXPECT_TRUE(ok.ends_with(kSignedInPage));
  auto result = code.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "the code!");
}

TEST(Loopback, ARedirectWithTheRightStateEndsWithItsError) {
  Listening l;
  auto denied = l.wait("s");
  const std::string page = get(l.port, "/callback?state=s&error=access_denied&error_description=no");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_NE(page.find("the login flow was cancelled"), std::string::npos);
  EXPECT_EQ(denied.get().error(), AuthError{AuthError::Cancelled{}});
}

TEST(Loopback, TheBrowserWaitAndCancellationEndIt) {
  {
    Listening l;
    auto code = l.wait("s");
    // Advancing before await_code has registered its sleeper could move time before the wait
    // starts.
    ASSERT_TRUE(l.clock->wait_for_sleepers(1));
    // After 299 of the 300 s the future is still pending 100 ms of real time later, and one more
    // second reaches the limit.
    l.clock->advance(299s);
    EXPECT_EQ(code.wait_for(100ms), std::future_status::timeout);
    l.clock->advance(1s);
    EXPECT_EQ(code.get().error(), AuthError{AuthError::Cancelled{}});
  }
  {
    Listening l;
    support::CancelSource source;
    auto code = l.wait("s", source.token());
    ASSERT_TRUE(l.clock->wait_for_sleepers(1));
    source.cancel();
    EXPECT_EQ(code.get().error(), AuthError{AuthError::Cancelled{}});
    // The listener closes with its owner.
    const std::uint16_t port = l.port;
    // Destroying the Loopback closes its socket, so a new connect to the same port fails.
    l.listener.reset();
    EXPECT_EQ(get(port, "/callback"), "connect failed");
  }
}

TEST(Loopback, ASilentClientIsDroppedAfterTheReadLimit) {
  Listening l;
  auto code = l.wait("s");
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(l.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The second sleeper is the 10 s read limit of the accepted connection. Advancing 10 s drops the
  // silent client, and recv gives 0 for that orderly close, while the browser wait still has 290 s
  // left and serves the next request.
  ASSERT_TRUE(l.clock->wait_for_sleepers(2));  // the browser wait and the read limit
  l.clock->advance(10s);
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);  // closed without a reply
  ::close(silent);
  EXPECT_TRUE(get(l.port, "/callback?state=s&code=c").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(code.get(), "c");
}

TEST(Loopback, ClassifiesRedirects) {
  struct Case {
    std::string query;
    Redirect::Verdict verdict;
    std::string text;  // the code, or the error's message
  };
  // The cases fix the order of checks. A missing state, or a different one (S is not s, so the
  // comparison is case-sensitive), is wrong_state even beside error=access_denied. With the right
  // state, an error gives its description if there is one, else its code. No code and no error
  // gives the missing-code message.
  const std::vector<Case> cases = {
      {"code=c&state=s", Redirect::Verdict::code, "c"},
      {"code=&state=s", Redirect::Verdict::code, ""},
      {"state=s", Redirect::Verdict::ends_with_error,
       "the provider rejected the credential: the redirect carried no authorization code"},
      {"state=s&error=server_error", Redirect::Verdict::ends_with_error,
       "the provider rejected the credential: server_error"},
      {"state=s&error=x&error_description=a+b", Redirect::Verdict::ends_with_error,
       "the provider rejected the credential: a b"},
      {"state=s&error=x&error_description=%1B%5B2Jgone", Redirect::Verdict::ends_with_error,
       "the provider rejected the credential: \\x1b[2Jgone"},
      {"error=access_denied", Redirect::Verdict::wrong_state,
       "the provider rejected the credential: the redirect did not carry the state this login issued"},
      {"code=c&state=S", Redirect::Verdict::wrong_state,
       "the provider rejected the credential: the redirect did not carry the state this login issued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Redirect r = classify(c.query, "s");
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.error ? r.error->message() : r.code, c.text);
  }
}

// Unpadded Base64 turns every 3 bytes into 4 characters and a tail of 1 or 2 bytes into 2 or 3, so
// 1 → 2, 16 → 22 and 32 → 43.
TEST(OAuthTokens, RandomTokensAndPkce) {
  EXPECT_EQ(random_token(0), "");
  EXPECT_EQ(random_token(1).size(), 2u);
  EXPECT_EQ(random_token(16).size(), 22u);
  EXPECT_NE(random_token(16), random_token(16));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(random_token(32).find_first_of("+/="), std::string::npos);
  }
  // The worked example of the PKCE standard.
  EXPECT_EQ(Pkce::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const Pkce pkce = Pkce::generate();
  EXPECT_EQ(pkce.verifier.size(), 43u);
  EXPECT_EQ(pkce.challenge, Pkce::challenge_of(pkce.verifier));
}

TEST(OAuthForm, EncodesAndEscapes) {
  // Letters, digits and *-._ stay as they are, a space becomes +, and ~, / and each UTF-8 byte of
  // é are percent-encoded; decoding keeps the malformed %zz as written.
  EXPECT_EQ(form_encode(Form{{"a b", "x*-._~/é"}, {"c", ""}}), "a+b=x*-._%7E%2F%C3%A9&c=");
  EXPECT_EQ(form_decode("a+b%2B%zz"), "a b+%zz");
  EXPECT_EQ(html_escape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(terminal_safe("ok\x1b[2Jgone\r\n\xC2\x9B" "1m"), "ok\\x1b[2Jgone\\x0d\\x0a\\u{9b}1m");
  auto url = sign_in_url("HTTPS://[::1]:8443/p?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_TRUE(is_loopback_host(url->host));
  EXPECT_EQ(url->path, "/p");
  EXPECT_FALSE(sign_in_url("file:///etc/passwd"));
  EXPECT_FALSE(sign_in_url("https://"));
  EXPECT_FALSE(sign_in_url("https://a b/"));
  EXPECT_FALSE(sign_in_url("https://user@host/"));
}

// An address is refused for one or three slashes after the scheme, a port above 65535, any user or
// password part, or no scheme at all.
TEST(OAuthForm, SignInAddressesAreTakenOnlyWhole) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://auth.example/authorize?x=1", true},
      {"http://127.0.0.1:1455/cb", true},
      {"HTTPS://[::1]:8443/p", true},
      {"http:/auth.example/authorize", false},
      {"http:///auth.example/", false},
      {"https://auth.example:99999/", false},
      {"https://u:p@auth.example/", false},
      {"https://:p@auth.example/", false},
      {"auth.example/authorize", false},
  };
  for (const auto& [url, taken] : cases) EXPECT_EQ(sign_in_url(url).has_value(), taken) << url;
}

}  // namespace
}  // namespace vesk::oauth
