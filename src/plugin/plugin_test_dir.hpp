// A temporary directory for plugin tests, with helpers that write files and
// make directories inside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace vesk::plugin::testing {

class PluginTestDir : public test_support::TempDir {
 public:
  PluginTestDir() : test_support::TempDir("vesk-plugin") {}

  // Writes `text` to `rel`, making its directories.
  std::filesystem::path write(std::string_view rel, std::string_view text) const {
    const std::filesystem::path file = path() / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::filesystem::path mkdir(std::string_view rel) const {
    std::filesystem::create_directories(path() / rel);
    return path() / rel;
  }
};

}  // namespace vesk::plugin::testing
