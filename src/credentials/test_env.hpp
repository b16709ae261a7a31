// Helpers for credential tests: a private temp directory, scoped environment
// variables and well-formed credential references.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/credential_store.hpp"
#include "paths/abs_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::credentials::testing {

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("vesk-cred") {}

  paths::AbsPath abs(const std::string& name = {}) const {
    return *paths::AbsPath::try_from(name.empty() ? path().string() : (path() / name).string());
  }
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A reference to a name the test knows to be well formed.
inline CredentialRef ref(std::string_view name) { return *CredentialRef::make(name); }

}  // namespace vesk::credentials::testing
