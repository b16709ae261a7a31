// Shared by the file finder's tests: temporary trees and waiting for a
// matcher to settle.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fuzzy-file-search/file_matcher.hpp"
#include "tests/support/files_test_util.hpp"

namespace vesk::fuzzy_file_search::finder_test {

using support::test::put;
using support::test::TempDir;

// Ticks until the walk and matching are done (generous: CI is loaded).
inline void settle(FuzzyFileMatcher& matcher) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!matcher.tick(10).done && std::chrono::steady_clock::now() < deadline) {
  }
}

inline std::vector<std::string> paths_of(const std::vector<FuzzyMatchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.path);
  return out;
}

// An empty environment: no global excludes file from the machine running the tests.
inline MatcherOptions quiet_options() {
  MatcherOptions options;
  options.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return options;
}

// A thread starter that refuses every thread named `name` (all when empty).
inline support::ThreadStarter refusing(std::string name = {}) {
  return [name](std::string_view n, support::ThreadBody body) -> std::expected<std::jthread, std::string> {
    if (name.empty() || n == name) return std::unexpected(std::string("Resource temporarily unavailable"));
    return support::start_thread(n, std::move(body));
  };
}

}  // namespace vesk::fuzzy_file_search::finder_test
