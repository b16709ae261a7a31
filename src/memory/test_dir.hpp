// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vesk::memory::testing {

class MemoryDir {
 public:
  MemoryDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-memory-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~MemoryDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view name) const { return root_ / name; }

  void put(std::string_view name, std::string_view text) const {
    std::ofstream out(root_ / name, std::ios::binary);
    out << text;
  }
  std::string get(std::string_view name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
};

}  // namespace vesk::memory::testing
