// The file finder's matcher over 1,000,000 generated paths with its 2
// workers: a full query, the keystroke that extends it, the best 200, and
// the memory the process holds. Prints one line per figure: the best wall
// time of a few runs, and the best processor time of all the process's
// threads (steadier on a busy machine; the workers run side by side, so it
// is about twice the wall time).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fuzzy-file-search/file_matcher.hpp"
#include "fuzzy-file-search/item_store.hpp"

using Clock = std::chrono::steady_clock;
using vesk::fuzzy_file_search::FuzzyFileMatcher;

namespace {

constexpr std::size_t kPaths = 1'000'000;

const std::vector<std::string> kWords = {
    "src",     "lib",     "test",    "tests",  "core",   "util",     "utils",  "common", "app",     "server",
    "client",  "api",     "model",   "models", "view",   "views",    "config", "build",  "docs",    "internal",
    "handler", "service", "store",   "cache",  "index",  "parser",   "lexer",  "render", "widget",  "layout",
    "network", "http",    "socket",  "event",  "queue",  "worker",   "thread", "pool",   "memory",  "buffer",
    "string",  "format",  "json",    "yaml",   "toml",   "database", "schema", "query",  "session", "token",
    "auth",    "login",   "user",    "admin",  "report", "metrics",  "log",    "trace",  "debug",   "main",
    "helpers", "vendor",  "plugins", "assets", "images", "styles",   "theme",  "locale", "i18n",    "migrate"};
const std::vector<std::string> kExtensions = {".c", ".h", ".cpp", ".hpp", ".rs", ".go", ".py", ".ts", ".md", ".json"};

template <class Fn>
void generate_paths(Fn emit) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
  std::uniform_int_distribution<std::size_t> ext(0, kExtensions.size() - 1);
  std::uniform_int_distribution<int> depth(1, 6);
  std::uniform_int_distribution<int> joined(0, 3);
  for (std::size_t i = 0; i < kPaths; ++i) {
    std::string path;
    const int d = depth(rng);
    for (int level = 0; level < d; ++level) path += kWords[word(rng)] + "/";
    path += kWords[word(rng)];
    if (joined(rng) == 0) path += "_" + kWords[word(rng)];
    path += fmt::format("{}{}", i % 97, kExtensions[ext(rng)]);
    emit(path);
  }
}

long resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

double processor_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void run_until_done(FuzzyFileMatcher& matcher) {
  while (!matcher.tick(10).done) {
  }
}

// The best wall and processor times of `fn` over `runs` runs; `prepare` runs
// before each, untimed.
struct Best {
  double wall = 1e9;
  double processor = 1e9;
};
template <class Prepare, class Fn>
Best best_of(int runs, Prepare prepare, Fn fn) {
  Best best;
  for (int run = 0; run < runs; ++run) {
    prepare();
    const double cpu = processor_ms();
    const auto start = Clock::now();
    fn();
    best.wall = std::min(best.wall, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    best.processor = std::min(best.processor, processor_ms() - cpu);
  }
  return best;
}

}  // namespace

int main() {
  const long baseline = resident_kib("VmRSS:");
  FuzzyFileMatcher matcher(".");
  std::size_t text_bytes = 0;
  {
    auto injector = matcher.injector();
    if (!injector) {
      std::fprintf(stderr, "matcher threads could not start\n");
      return 1;
    }
    generate_paths([&](const std::string& p) {
      injector->push(p, false);
      text_bytes += p.size();
    });
  }

  fmt::print("paths: {} ({} MB of text)\n", kPaths, text_bytes >> 20);
  matcher.set_query("x", false);
  run_until_done(matcher);  // takes the items in

  for (const char* query : {"main", "srcutil", "qz", "test cfg", "hndlr"}) {
    const Best best = best_of(
        3, [&] { matcher.set_query("", false); },
        [&] {
          matcher.set_query(query, false);
          run_until_done(matcher);
        });
    fmt::print("query {:>10}: {:7.1f} ms ({:.1f} ms of processor time)\n", fmt::format("\"{}\"", query), best.wall,
               best.processor);
  }

  // "ma" matches nearly every path, so "mai" narrows little: the worst
  // keystroke; "mai" to "main" is the common one.
  for (const auto& [from, to] : {std::pair{"ma", "mai"}, std::pair{"mai", "main"}, std::pair{"hnd", "hndl"}}) {
    const Best extend = best_of(
        3,
        [&] {
          matcher.set_query(from, false);
          run_until_done(matcher);
        },
        [&] {
          matcher.set_query(to, false);
          run_until_done(matcher);
        });
    fmt::print("extend \"{}\" to \"{}\": {:7.1f} ms ({:.1f} ms of processor time)\n", from, to, extend.wall,
               extend.processor);
  }

  matcher.set_query("main", false);
  run_until_done(matcher);
  double top = 1e9;
  std::size_t got = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    got = matcher.get_top_k(200).size();
    top = std::min(top, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  fmt::print("top 200 of \"main\" ({} results): {:7.2f} ms\n", got, top);
  fmt::print("memory: {} MB resident (peak {} MB, {} MB before the paths)\n", resident_kib("VmRSS:") >> 10,
             resident_kib("VmHWM:") >> 10, baseline >> 10);
  return 0;
}
