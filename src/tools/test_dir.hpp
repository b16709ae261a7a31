// A temporary directory for the tools' tests, removed with everything in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "paths/abs_path.hpp"
#include "support/entry_status.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::tools::testing {

class TestDir : public test_support::TempDir {
 public:
  TestDir() : test_support::TempDir("vesk-tools"), path_(path().native()) {}

  const std::string& str() const { return path_; }
  paths::AbsPath abs() const { return *paths::AbsPath::from_bytes(path_); }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

  void write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::path p = at(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const { return support::entry_exists(at(rel)); }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }
  void symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    if (::symlink(target.c_str(), at(rel).c_str()) != 0) std::abort();
  }

 private:
  std::string path_;
};

// Sets an environment variable for one test, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// vesk's home in a temporary directory, VESK_HOME naming it, holding each of
// vesk's own secret files and one ordinary file, each with a line
// "s3cret <its name>".
struct SecretHome {
  static const std::vector<std::string>& secrets() {
    static const std::vector<std::string> names = {"credentials.json", "auth.vendor.json", "mcp/auth.server.json",
                                                   "mcp/clients.json"};
    return names;
  }

  SecretHome() {
    for (const auto& name : secrets()) dir.write(name, "s3cret " + name + "\n");
    dir.write("config.toml", "s3cret config.toml\n");
  }

  TestDir dir;
  ScopedEnv env{"VESK_HOME", dir.str()};
};

}  // namespace vesk::tools::testing
