// Vendor sign-in as running programs use it: real `vesk exec` processes with
// a stored codex sign-in whose token has gone stale, against the scripted
// server playing both the issuer and the model vendor.
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

#include "e2e_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::test_support::ScriptedResponse;
using vesk::test_support::ScriptedServer;

// Outcome of one `vesk exec` run; status stays -1 when the process ended without an exit code or
// could not be started, with out and err then empty.
struct ExecResult {
  int status = -1;
  std::string out;
  std::string err;
};

class StaleCodexSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a home whose codex sign-in has already expired, so the first request
    // any run makes must renew it at the scripted issuer.
    std::filesystem::create_directories(dir_ / "project");
    std::filesystem::create_directories(dir_ / "home");
    std::ofstream(dir_ / "home" / "config.toml") << "provider = \"codex\"\nmodel = \"test-model\"\n"
                                                 << "sandbox_mode = \"danger_full_access\"\n";
    // A token that expired ten seconds ago, granted by the scripted issuer.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const std::filesystem::path doc = dir_ / "home" / "auth.codex.json";
    // The issuer is the scripted server itself, so the renewal lands on its "/oauth/token" path
    // and is recorded with the model requests.
    std::ofstream(doc) << R"({"schema_version":2,"active":"me","accounts":{"me":{"auth_mode":"chatgpt","tokens":{)"
                       << R"("access_token":"at-old","refresh_token":"rt-old","issuer":")" << server_.base_url()
                       << R"(","expires_at":)" << now - 10 << "}}}}";
    // Owner read and write only; the first test checks the rewritten file keeps this 0600 mode.
    std::filesystem::permissions(doc, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  ExecResult exec(const std::string& prompt) {
    vesk::support::ProcessSpec spec;
    spec.argv = {VESK_BINARY, "exec", "--approval", "never", prompt};
    spec.cwd = dir_ / "project";
    // The file credential store makes vesk read and rewrite auth.codex.json, and OPENAI_BASE_URL
    // sends model turns to the same scripted server as the issuer.
    spec.env_remove = vesk::e2e::kOwnVariables;
    spec.env_set = {{"HOME", (dir_ / "user").string()},
                    {"VESK_HOME", (dir_ / "home").string()},
                    {"VESK_CREDENTIAL_STORE", "file"},
                    {"OPENAI_BASE_URL", server_.base_url() + "/v1"},
                    {"VESK_LOG", "trace"}};
    vesk::support::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + 90s;
    auto result = vesk::support::run(std::move(spec), {}, limits);
    // Returning a default result keeps status at -1, so the caller's status check fails as well as
    // this one.
    if (!result) {
      ADD_FAILURE() << "could not run vesk: " << result.error().message;
      return {};
    }
    return {result->status.code.value_or(-1), std::move(result->out.bytes), std::move(result->err.bytes)};
  }

  // Matches the path exactly and copies each matching recorded request, in the order the server
  // recorded them.
  std::vector<vesk::test_support::RecordedRequest> requests_to(std::string_view path) const {
    std::vector<vesk::test_support::RecordedRequest> found;
    for (auto& r : server_.requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }

  static ScriptedResponse reply(const std::string& words) {
    vesk::test_support::ModelReply r;
    r.parts = {vesk::test_support::text({words})};
    return vesk::test_support::responses_stream(r);
  }
  // Rotates both tokens: "at-new" and "rt-new", valid for an hour.
  static ScriptedResponse grant() {
    return ScriptedResponse::status(200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})");
  }

  // `dir_` must be declared after `tmp_`, since members are initialised in declaration order and
  // it reads `tmp_.path()`.
  ScriptedServer server_;
  vesk::test_support::TempDir tmp_{"vesk-signin-e2e"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(StaleCodexSignIn, TwoProcessesMakeOneRefreshAndBothUseTheNewToken) {
  // Slow enough that the second process finds the first holding the lock.
  server_.enqueue_for("/oauth/token", grant().pause_before_head(700ms));
  server_.enqueue_for("/v1/responses", reply("one"));
  server_.enqueue_for("/v1/responses", reply("two"));

  // `std::launch::async` puts each run on its own thread, so the two processes overlap instead of
  // running one after the other.
  auto first = std::async(std::launch::async, [&] { return exec("first"); });
  auto second = std::async(std::launch::async, [&] { return exec("second"); });
  const ExecResult a = first.get();
  const ExecResult b = second.get();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;

  EXPECT_EQ(requests_to("/oauth/token").size(), 1u);
  const auto turns = requests_to("/v1/responses");
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& turn : turns) EXPECT_EQ(turn.header("authorization"), "Bearer at-new");
  const std::string stored = vesk::e2e::read_file(dir_ / "home" / "auth.codex.json");
  // Looks for the pretty-printed form, with a space after the colon, as vesk writes the file back.
  EXPECT_NE(stored.find("\"refresh_token\": \"rt-new\""), std::string::npos) << stored;
  EXPECT_EQ(vesk::e2e::mode_of(dir_ / "home" / "auth.codex.json"), 0600u);
  // Trace logging is on, yet no token, old or new, may reach either process's output.
  for (const ExecResult* r : {&a, &b}) {
    for (const char* secret : {"at-old", "at-new", "rt-old", "rt-new"}) {
      EXPECT_EQ(r->out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r->err.find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(StaleCodexSignIn, AnUnauthorizedAnswerGivesOneForcedRefreshAndOneResend) {
  server_.enqueue_for("/oauth/token", grant());
  server_.enqueue_for("/v1/responses", reply("stale-free"));
  // Uses up the queued grant and one reply, leaving "at-new" and "rt-new" stored and unexpired for
  // the next run.
  const ExecResult warm = exec("warm up");  // renews the stale token
  ASSERT_EQ(warm.status, 0) << warm.err;
  ASSERT_EQ(requests_to("/oauth/token").size(), 1u);

  server_.enqueue_for("/v1/responses", ScriptedResponse::status(401, R"({"error":{"message":"token revoked"}})"));
  // This grant carries no refresh token, so the stored "rt-new" must be kept and is what the body
  // of this refresh has to show.
  server_.enqueue_for("/oauth/token",
                      ScriptedResponse::status(200, R"({"access_token":"at-forced","expires_in":3600})"));
  server_.enqueue_for("/v1/responses", reply("after the refresh"));
  const ExecResult o = exec("again");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(requests_to("/oauth/token").size(), 2u);
  const auto turns = requests_to("/v1/responses");
  // Three turns: the warm-up, the one refused with 401, and its single resend.
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[1].header("authorization"), "Bearer at-new");
  EXPECT_EQ(turns[2].header("authorization"), "Bearer at-forced");
  // The refresh token rotated in the first run is the one the forced refresh used.
  EXPECT_NE(requests_to("/oauth/token").back().body.find("\"refresh_token\":\"rt-new\""), std::string::npos);
}

}  // namespace
