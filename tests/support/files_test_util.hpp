// Test helpers shared by the tests of several components: temporary trees, a
// directory's names and a file's bytes, running git and rg as children with a
// controlled environment.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/environment.hpp"
#include "support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::support::test {

namespace fs = std::filesystem;

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("vesk-walk") {}
};

// The names in `dir`, sorted.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `rel` under `root`, creating the directories on the way.
inline void put(const fs::path& root, std::string_view rel, std::string_view contents = "x\n") {
  const fs::path path = root / fs::path(std::string(rel));
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// An environment for git, rg and the walker alike: only what is named here
// (plus PATH for the children) is set.
struct Env {
  std::map<std::string, std::string> vars;

  EnvLookup lookup() const {
    return [vars = vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

inline Ran run_child(std::vector<std::string> argv, const fs::path& cwd, const Env& env,
                     std::string_view stdin_bytes = {}) {
  ProcessSpec spec{.argv = std::move(argv), .cwd = cwd, .clear_env = true};
  const char* path = std::getenv("PATH");
  spec.env_set.emplace_back("PATH", path != nullptr ? path : "/usr/bin:/bin");
  for (const auto& [k, v] : env.vars) spec.env_set.emplace_back(k, v);
  RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto out = run(std::move(spec), stdin_bytes, limits);
  if (!out) return Ran{.code = -1, .out = {}, .err = out.error().message};
  return Ran{.code = out->status.code.value_or(-1), .out = out->out.bytes, .err = out->err.bytes};
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

inline bool has_hidden_component(std::string_view rel) {
  if (rel.starts_with('.')) return true;
  return rel.find("/.") != std::string_view::npos;
}

}  // namespace vesk::support::test
