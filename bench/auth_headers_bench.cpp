// The request headers of a signed-in vendor: computed before every model
// request, so their common path (one document read, a clock comparison) must
// stay far below a request's own cost. Then 64 threads asking at once with a
// stale token, which must cost the issuer one token request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "auth-codex/codex_auth.hpp"
#include "credentials/env_store.hpp"
#include "tests/support/scripted_server.hpp"

namespace {

using namespace std::chrono_literals;

// Wall-clock seconds since the epoch, the unit of the `expires` value written into the accounts.
std::int64_t bench_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A document of 20 accounts; "user-07" is active.
void write_accounts(const vesk::paths::AbsPath& home, const std::string& issuer, std::int64_t expires) {
  vesk::credentials::VendorAuthStore store(home);
  for (int i = 0; i < 20; ++i) {
    char name[16];
    // "%02d" names the accounts user-00 through user-19.
    std::snprintf(name, sizeof name, "user-%02d", i);
    vesk::credentials::AuthTokens tokens{"access-" + std::string(name) + std::string(900, 'x'), "refresh-" + std::string(name),
                                         std::string("acct-") + name, issuer, expires};
    (void)store.save_account("codex", name, vesk::credentials::AuthFile::from_tokens(vesk::credentials::AuthMode::chatgpt, tokens));
  }
  (void)store.set_active("codex", "user-07");
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-auth-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const auto home = *vesk::paths::AbsPath::try_from(tmpl);
  vesk::test_support::ScriptedServer server;
  // The expiry is an hour ahead, so every timed call below sees a fresh token.
  write_accounts(home, server.base_url(), bench_now() + 3600);
  auto config = vesk::auth_codex::CodexAuthConfig::for_issuer(server.base_url());
  auto auth = vesk::auth_codex::make_codex_auth(
      config, {std::make_shared<vesk::credentials::EnvStore>(), home, vesk::credentials::Importer{}});

  std::vector<double> micros;
  // Each of the 2000 calls is timed on its own, and the first failure ends the program with status
  // 1.
  for (int i = 0; i < 2000; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto headers = auth->headers({});
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!headers) {
      std::printf("headers failed: %s\n", headers.error().message().c_str());
      return 1;
    }
  }
  std::sort(micros.begin(), micros.end());
  // With 2000 samples the median is index 1000 and p99 is index 1980.
  std::printf("auth headers, fresh token, 20 accounts: median %.1f us, p99 %.1f us (budget 100 us)\n",
              micros[micros.size() / 2], micros[micros.size() * 99 / 100]);

  // The document is rewritten with every expiry 10 s in the past, so all 64 callers start with a
  // stale token.
  write_accounts(home, server.base_url(), bench_now() - 10);
  // Only one token answer is queued for the issuer's endpoint.
  server.enqueue_for("/oauth/token", vesk::test_support::ScriptedResponse::status(
                                         200, R"({"access_token":"renewed","expires_in":3600})"));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 64; ++i) {
    // All 64 threads share the same `auth` object and capture it by reference.
    threads.emplace_back([&] {
      if (!auth->headers({})) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  std::size_t token_requests = 0;
  // The bool comparison adds 1 for each recorded request to the token path.
  for (const auto& r : server.requests()) token_requests += r.path == "/oauth/token";
  std::printf("64 threads with a stale token: %zu token request(s), %d failure(s), %.1f ms\n", token_requests,
              failed.load(), std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  std::filesystem::remove_all(tmpl);
  // The exit status is 0 only for exactly one token request and no failed call. The printed time
  // does not affect it.
  return token_requests == 1 && failed == 0 ? 0 : 1;
}
