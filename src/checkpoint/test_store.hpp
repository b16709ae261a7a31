// Helpers for the checkpoint tests: a temporary directory with a work tree
// and a sessions directory, file helpers, and plain git runs for laying out
// or inspecting a store by hand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoints.hpp"
#include "support/process.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace vesk::checkpoint::testing {

namespace fs = std::filesystem;

inline paths::AbsPath abs(const fs::path& p) { return paths::AbsPath::from_bytes(p.string()).value(); }

inline void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void set_mtime(const fs::path& path, std::int64_t unix_seconds) {
  timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// git run directly, outside the store's runner and with no GIT_ variable of
// the test's own environment: the run, or why it could not start.
inline std::expected<support::RunOutput, support::ProcessError> git_run(
    std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
    std::string_view input = {}) {
  support::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("GIT_")) spec.env_remove.emplace_back(entry.substr(0, entry.find('=')));
  }
  spec.env_set = std::move(env);
  return support::run(spec, input, {});
}

// What git printed; fails the test when git does.
inline std::string git(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                       std::string_view input = {}) {
  auto ran = git_run(std::move(args), std::move(env), input);
  if (!ran || !ran->status.success()) {
    ADD_FAILURE() << "git failed: " << (ran ? ran->err.bytes : ran.error().message);
    return {};
  }
  return ran->out.bytes;
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// <root>/work is the work tree, <root>/home/sessions/p/checkpoints.git the store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = root / "work";
    home = root / "home";
    store = home / "sessions" / "p" / "checkpoints.git";
    fs::create_directories(work);
  }

  std::expected<Checkpoints, CheckpointError> open(std::string_view owner,
                                                   CheckpointSettings settings = {}) {
    return Checkpoints::open(abs(store), {abs(home), abs(home / "sessions")}, owner, abs(work),
                             settings);
  }

  Checkpoints open_ok(std::string_view owner, CheckpointSettings settings = {}) {
    auto opened = open(owner, settings);
    if (!opened) throw std::runtime_error("open failed: " + opened.error().message());
    return std::move(*opened);
  }

  std::vector<std::string> refs() {
    std::vector<std::string> out;
    std::istringstream lines(git({"--git-dir", store.string(), "for-each-ref", "--format=%(refname)"}));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

  test_support::TempDir tmp_{"vesk-ckpt"};
  fs::path root = tmp_.path(), work, home, store;
};

}  // namespace vesk::checkpoint::testing
