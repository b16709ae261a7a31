// A temporary directory for the tools' tests, removed with everything in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "paths/abs_path.hpp"

namespace vesk::tools::testing {

class TestDir {
 public:
  TestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-tools-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) std::abort();
    char* real = ::realpath(made, nullptr);
    path_ = real;
    std::free(real);
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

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
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(at(rel).c_str(), &st) == 0;
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }
  void symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    if (::symlink(target.c_str(), at(rel).c_str()) != 0) std::abort();
  }

 private:
  std::string path_;
};

}  // namespace vesk::tools::testing
