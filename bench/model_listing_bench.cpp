// Decodes a generated 1 MiB model listing of the codex and the zozi vendor,
// and times list_models of each provider answered by a fresh cache entry,
// checking that no request reaches the scripted vendor meanwhile. Prints the
// median of each next to its budget (20 ms a listing, 1 ms a cached answer),
// and how much of a listing's time goes to building the JSON tree.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api-key/api_key_auth.hpp"
#include "support/json_node.hpp"
#include "provider-codex/catalog.hpp"
#include "provider-codex/codex_provider.hpp"
#include "provider-zozi/catalog.hpp"
#include "provider-zozi/zozi_provider.hpp"
#include "tests/support/scripted_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The generators stop at the first entry that reaches 1 MiB, so each body is slightly larger than
// kBytes.
constexpr std::size_t kBytes = 1u << 20;
constexpr int kRuns = 21;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// With kRuns = 21 timed runs this is index 10, the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Over budget is reported, not failed: the figures depend on the machine.
bool report(const std::string& what, const std::vector<double>& runs, double budget_ms) {
  const double m = median(runs);
  std::printf("%-52s median %8.3f ms  (budget %g ms)%s\n", what.c_str(), m, budget_ms,
              m < budget_ms ? "" : "  OVER BUDGET");
  return true;
}

std::string codex_listing() {
  std::string out = R"({"models":[)";
  // Entries are appended until the body reaches kBytes; every tenth model (i % 10 == 0) is given
  // visibility "hide".
  for (std::size_t i = 0; out.size() < kBytes; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"slug":"gpt-{}","display_name":"GPT {}","description":"A model for coding, number {}.",)"
        R"("context_window":272000,"input_modalities":["text","image"],"supported_reasoning_levels":[)"
        R"({{"effort":"low","description":"fast"}},{{"effort":"medium"}},{{"effort":"high"}},{{"effort":"xhigh"}}],)"
        R"("default_reasoning_level":"medium","visibility":"{}","priority":{}}})",
        i, i, i, i % 10 == 0 ? "hide" : "list", i);
  }
  return out + "]}";
}

std::string zozi_listing() {
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; out.size() < kBytes; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":"zozi-{}","name":"Zozi {}","description":"A frontier model, number {}.","context_window":500000,)"
        R"("max_completion_tokens":32768,"input_modalities":["text","image"],"reasoning_efforts":[)"
        R"({{"value":"low"}},{{"value":"medium"}},{{"value":"high","default":true}},{{"value":"xhigh"}}],)"
        R"("reasoning_effort":"high","owned_by":"xai"}})",
        i, i, i);
  }
  return out + "]}";
}

template <class Parse>
bool time_parse(const std::string& what, const std::string& body, Parse parse) {
  std::vector<double> runs;
  std::size_t models = 0;
  // Run 0 is a warm-up and is not recorded: 22 parses, 21 timed.
  for (int run = 0; run <= kRuns; ++run) {
    const auto start = Clock::now();
    auto list = parse(body);
    const auto took = Clock::now() - start;
    if (!list) {
      std::fprintf(stderr, "%s: %s\n", what.c_str(), list.error().to_string().c_str());
      return false;
    }
    models = list->size();
    if (run > 0) runs.push_back(ms(took));
  }
  std::vector<double> tree;
  // The same body parsed into the generic JSON tree alone, to show how much of the catalog parse
  // goes to building it.
  for (int run = 0; run <= kRuns; ++run) {
    const auto start = Clock::now();
    auto node = vesk::support::json::parse(body);
    if (run > 0) tree.push_back(ms(Clock::now() - start));
  }
  std::printf("  of which the JSON tree: median %.3f ms\n", median(tree));
  // Each listing's median is held against a 20 ms budget.
  return report(fmt::format("{} ({} models)", what, models), runs, 20);
}

bool time_cached(const std::string& what, vesk::provider_api::ModelProvider& provider,
                 const vesk::test_support::ScriptedServer& server) {
  std::vector<double> runs;
  // 201 calls with the first dropped, so 200 timed answers feed the median.
  for (int run = 0; run <= 200; ++run) {
    const auto start = Clock::now();
    auto list = provider.list_models({});
    const auto took = Clock::now() - start;
    if (!list || list->empty()) return false;
    if (run > 0) runs.push_back(ms(took));
  }
  // Any request at the scripted vendor means a list_models call missed the cache, and that fails
  // the check.
  if (server.request_count() != 0) {
    std::printf("%s: %zu requests reached the vendor\n", what.c_str(), server.request_count());
    return false;
  }
  return report(what, runs, 1);
}

}  // namespace

int main() {
  bool ok = true;
  ok &= time_parse("codex listing of 1 MiB", codex_listing(),
                   [](const std::string& b) { return vesk::provider_codex::catalog::parse(b); });
  ok &= time_parse("zozi listing of 1 MiB", zozi_listing(),
                   [](const std::string& b) { return vesk::provider_zozi::catalog::parse(b); });

  // mkdtemp fills in the XXXXXX of `pattern` in place, so the directory is unique per run.
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-listing-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  // Entries stored just now fall well inside the 3600 s lifetime, so every list_models below
  // should be answered from the cache.
  vesk::catalog::CatalogCache cache(dir, 3600s);
  cache.store("codex", vesk::provider_codex::catalog::builtin());
  cache.store("zozi", vesk::provider_zozi::catalog::builtin());
  vesk::test_support::ScriptedServer server;
  auto auth = std::make_shared<vesk::api_key::NoAuth>();
  // Both providers point at the scripted server's /v1, so any fetch past the cache would be
  // counted by `server`.
  vesk::provider_codex::CodexProvider codex(
      auth, {"codex", "ChatGPT", "codex", server.base_url() + "/v1", "26.4.0", {}, true}, cache);
  auto zozi = vesk::provider_zozi::ZoziProvider::create(
      auth, {"zozi", "Zozi", "zozi", server.base_url() + "/v1", {}, std::nullopt, true,
             vesk::provider_api::WireFormat::Responses},
      cache);
  ok &= time_cached("codex list_models with a fresh cache", codex, server);
  // `create` can fail; the && then makes `ok` false without timing zozi.
  ok &= zozi && time_cached("zozi list_models with a fresh cache", **zozi, server);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
