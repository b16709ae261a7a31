// Shared by the sandbox tests: a fresh temporary directory removed at the end,
// a look for an entry that does not follow links, and launch settings
// pointing at the test launcher.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sandbox/sandbox.hpp"

namespace vesk::sandbox::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-sandbox-XXXXXX").string();
    path_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether anything is at `p`, a dangling link included.
inline bool there(const std::filesystem::path& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

inline LaunchSettings test_settings() {
  LaunchSettings s;
#ifdef VESK_TEST_LAUNCHER
  s.launcher = VESK_TEST_LAUNCHER;
#endif
  return s;
}

inline SandboxPolicy policy_of(SandboxMode mode, bool network = false) {
  SandboxPolicy p;
  p.mode = mode;
  p.network_access = network;
  return p;
}

}  // namespace vesk::sandbox::testing
