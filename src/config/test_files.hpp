// Temporary directories and small file helpers for the configuration tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include "tests/support/temp_dir.hpp"

namespace vesk::config::testing {

// The shared temporary directory, created with a name prefix specific to the configuration tests.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("vesk-config") {}
};

// Creates any missing parent directories first. Binary mode with truncation writes the bytes
// exactly as given and replaces any earlier content.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the permission and special bits, without the file type: 0100600 becomes 0600.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is saved before the change so the destructor can restore it; a null value unsets
  // the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the saved value, or unsets the variable if it was not set before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Copies are not allowed, so the restore happens exactly once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vesk::config::testing
