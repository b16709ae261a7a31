// Shared by the sandbox tests: a fresh temporary directory removed at the end,
// a look for an entry that does not follow links, and launch settings
// pointing at the test launcher.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sandbox/sandbox.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::sandbox::testing {

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("vesk-sandbox") {}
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
