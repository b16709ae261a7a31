// Eight `vesk exec` processes started at once with the same stale codex
// sign-in: they must cost the issuer one token request between them, and
// every one must be done soon after the issuer answers (the others wait on
// the vendor lock, then read the renewed document).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/support/vendor_streams.hpp"
#include "tests/support/scripted_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesk::test_support::ScriptedResponse;

constexpr int kProcesses = 8;
// Delaying the issuer's answer by 300 ms keeps the refresh in flight while the eight processes
// start, so they all meet the stale token at once.
constexpr auto kIssuerPause = 300ms;

// These variables are removed from each child's environment, so settings from the host cannot
// override the temporary home and scripted server.
const std::vector<std::string> kOwnVariables = {
    "VESK_HOME",       "VESK_LOG",          "VESK_PROVIDER",      "VESK_MODEL",      "OPENAI_API_KEY",
    "OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "XAI_API_KEY",     "XAI_BASE_URL",
    "CODEX_HOME",      "ZOZI_HOME",         "VESK_IMPORT",        "VESK_MEMORY_DIR", "BROWSER"};

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : VESK_BINARY;
  vesk::test_support::ScriptedServer server;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-auth-processes-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "project");
  std::filesystem::create_directories(dir / "home");
  std::ofstream(dir / "home" / "config.toml") << "provider = \"codex\"\nmodel = \"test-model\"\n";
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::filesystem::path doc = dir / "home" / "auth.codex.json";
  // The single account "me" is active, its issuer is the scripted server, and its expires_at is 10
  // s in the past, so its token is already stale.
  std::ofstream(doc) << R"({"schema_version":2,"active":"me","accounts":{"me":{"auth_mode":"chatgpt","tokens":{)"
                     << R"("access_token":"at-old","refresh_token":"rt-old","issuer":")" << server.base_url()
                     << R"(","expires_at":)" << now - 10 << "}}}}";
  // Owner read and write only, that is mode 0600.
  std::filesystem::permissions(doc, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // One token answer is queued, and it is held for kIssuerPause before its head is sent.
  server.enqueue_for("/oauth/token", ScriptedResponse::status(
                                         200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})")
                                         .pause_before_head(kIssuerPause));
  // One responses stream per process, each replying "done".
  for (int i = 0; i < kProcesses; ++i) {
    vesk::test_support::ModelReply reply;
    reply.parts = {vesk::test_support::text({"done"})};
    server.enqueue_for("/v1/responses", vesk::test_support::responses_stream(reply));
  }

  std::vector<std::future<std::pair<int, Clock::time_point>>> runs;
  for (int i = 0; i < kProcesses; ++i) {
    // `i` is captured by value so each process gets its own prompt. The rest is shared by
    // reference.
    runs.push_back(std::async(std::launch::async, [&, i] {
      vesk::support::ProcessSpec spec;
      spec.argv = {binary, "exec", "--approval", "never", "turn " + std::to_string(i)};
      spec.cwd = dir / "project";
      spec.env_remove = kOwnVariables;
      // HOME points into the temporary directory, so no file under the real home is read.
      spec.env_set = {{"HOME", (dir / "user").string()},
                      {"VESK_HOME", (dir / "home").string()},
                      {"VESK_CREDENTIAL_STORE", "file"},
                      {"OPENAI_BASE_URL", server.base_url() + "/v1"},
                      {"VESK_LOG", "off"}};
      vesk::support::RunLimits limits;
      // Each process gets a 60 s deadline.
      limits.deadline = Clock::now() + 60s;
      auto result = vesk::support::run(std::move(spec), {}, limits);
      // A run that could not be carried out, or that has no exit code, counts as status -1 and so
      // as a failure.
      const int status = result ? result->status.code.value_or(-1) : -1;
      return std::pair{status, Clock::now()};
    }));
  }
  int failed = 0;
  // The latest finish among all processes is what the timing compares against.
  Clock::time_point last_done{};
  for (auto& run : runs) {
    auto [status, done] = run.get();
    failed += status != 0;
    last_done = std::max(last_done, done);
  }
  std::size_t token_requests = 0;
  Clock::time_point answered{};
  for (const auto& r : server.requests()) {
    if (r.path != "/oauth/token") continue;
    ++token_requests;
    // first_byte_at plus the scripted pause estimates when the answer left. If there were several
    // token requests, the last one listed sets `answered`.
    answered = r.first_byte_at + kIssuerPause;
  }
  // The 2000 ms budget is only printed. The exit status depends on the request count and the
  // failures alone.
  const double after_answer = std::chrono::duration<double, std::milli>(last_done - answered).count();
  std::printf("%d processes with a stale sign-in: %zu token request(s), %d failure(s), all done %.0f ms after the "
              "issuer's answer (budget 2000 ms)\n",
              kProcesses, token_requests, failed, after_answer);
  std::filesystem::remove_all(dir);
  return token_requests == 1 && failed == 0 ? 0 : 1;
}
