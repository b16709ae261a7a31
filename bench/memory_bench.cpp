// The memory store with 1,000 entries: listing them and building the
// start-of-session summary together (the work every session start with a
// memory directory does), and one append with its fsync. Medians of 20.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memory/extension.hpp"
#include "memory/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the upper middle on an even count: of 20 runs, index 10, the 11th smallest.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel runs apart; the directory is removed at the end,
  // ignoring errors.
  const fs::path dir = fs::temp_directory_path() / fmt::format("vesk-memory-bench-{}", ::getpid());
  const vesk::memory::Store store(dir, 64 * 1024);
  for (int i = 0; i < 1000; ++i) {
    // Entry names are zero-padded to four digits, entry-0000 to entry-0999, so 1,000 distinct
    // entries are written.
    const auto written = store.replace(fmt::format("entry-{:04}", i),
                                       fmt::format("# Fact number {}\n\nSome detail about it, a line or two long.\n", i));
    if (!written) {
      std::fprintf(stderr, "could not write an entry: %s\n", written.error().message().c_str());
      return 1;
    }
  }

  std::vector<double> listed;
  std::size_t summary_bytes = 0;
  // Each run times listing and summary together; a failed listing is summarised as an empty vector
  // instead of stopping the run.
  for (int run = 0; run < 20; ++run) {
    const auto start = Clock::now();
    const auto entries = store.list();
    const auto summary = vesk::memory::summary(dir, entries ? *entries : std::vector<vesk::memory::Entry>{}, 8 * 1024);
    listed.push_back(ms_since(start));
    summary_bytes = summary ? summary->size() : 0;
  }

  std::vector<double> appends;
  for (int run = 0; run < 20; ++run) {
    const auto start = Clock::now();
    // Each append goes to the same `journal` entry, and the timing includes the append's fsync.
    if (!store.append("journal", fmt::format("line {}", run))) return 1;
    appends.push_back(ms_since(start));
  }

  // The 50 ms budget is printed for comparison only and never changes the exit status.
  fmt::print("listing and summary of 1,000 entries: {:.2f} ms (budget 50 ms; summary {} bytes)\n", median(listed),
             summary_bytes);
  fmt::print("one append, fsync included: {:.2f} ms\n", median(appends));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
