// A temporary directory for plugin tests, with helpers that write files and
// make directories inside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vesk::plugin::testing {

class PluginTestDir {
 public:
  PluginTestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-plugin-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    path_ = std::filesystem::canonical(path_);
  }
  ~PluginTestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PluginTestDir(const PluginTestDir&) = delete;
  PluginTestDir& operator=(const PluginTestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `text` to `rel`, making its directories.
  std::filesystem::path write(std::string_view rel, std::string_view text) const {
    const std::filesystem::path file = path_ / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::filesystem::path mkdir(std::string_view rel) const {
    std::filesystem::create_directories(path_ / rel);
    return path_ / rel;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::plugin::testing
