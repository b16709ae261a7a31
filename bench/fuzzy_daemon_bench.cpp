// The file finder's daemon on a generated tree of 100,000 files: how long
// after a restart with a query the first results are published, and how long
// until the walk and the matching are done. Median of five restarts.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzzy-file-search/daemon.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vesk::fuzzy_file_search::FuzzyFileMatcher;
using vesk::fuzzy_file_search::FuzzyFileMatcherDaemon;

constexpr int kTop = 10;
constexpr int kMiddle = 10;
constexpr int kFiles = 1000;  // per leaf directory: 100,000 in all

const char* const kNames[] = {"main", "index", "parser", "render", "worker", "session", "config", "buffer"};

void make_tree(const fs::path& root) {
  for (int a = 0; a < kTop; ++a) {
    for (int b = 0; b < kMiddle; ++b) {
      const fs::path dir = root / ("module" + std::to_string(a)) / ("part" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < kFiles; ++f) {
        // Names cycle through kNames by f % 8, so one file in eight, 12,500 in all, starts with
        // "main", the query. The index suffix keeps every name in a directory unique.
        std::ofstream(dir / (std::string(kNames[f % 8]) + "_" + std::to_string(f) + ".cpp"));
      }
    }
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // No check for an empty vector; main always passes five values.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vesk-daemon-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  make_tree(root);

  std::vector<double> first;
  std::vector<double> done;
  std::uint64_t walked = 0;
  FuzzyFileMatcherDaemon daemon(std::make_unique<FuzzyFileMatcher>(root.string()), 200);
  if (daemon.disabled()) {
    std::fprintf(stderr, "the daemon could not start its threads\n");
    return 1;
  }
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    // Each run restarts the walk from scratch and then sets the query, so both figures are
    // measured from the restart.
    daemon.restart(false);
    daemon.set_query("main", false);
    double first_at = -1;
    for (;;) {
      if (auto record = daemon.fresh()) {
        // first_at is set once, at the first record with items; if no record ever has items, -1 is
        // recorded.
        if (first_at < 0 && !record->items->empty()) first_at = ms_since(start);
        if (record->done) {
          done.push_back(ms_since(start));
          walked = record->total;
          break;
        }
      }
      // Gives up after 30 s instead of polling forever.
      if (ms_since(start) > 30'000) {
        std::fprintf(stderr, "the walk did not finish within 30 s\n");
        return 1;
      }
      // Polling every 200 µs limits how precisely these times can be measured.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    first.push_back(first_at);
  }
  std::printf("finder daemon, %llu files walked: first results %.1f ms (target 50), done %.1f ms (target 500), "
              "median of 5\n",
              static_cast<unsigned long long>(walked), median(first), median(done));
  fs::remove_all(root);
  return 0;
}
