// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace vesk::memory::testing {

class MemoryDir : public test_support::TempDir {
 public:
  // Each instance gets its own directory under a "vesk-memory" prefix.
  MemoryDir() : test_support::TempDir("vesk-memory") {}

  const std::filesystem::path& root() const { return path(); }

  // Writes the text as raw bytes, replacing any existing file; `name` may be a relative path whose
  // directories already exist.
  void put(std::string_view name, std::string_view text) const {
    std::ofstream out(path() / name, std::ios::binary);
    out << text;
  }
  // Returns the file's bytes unchanged; a file that cannot be opened reads as an empty string.
  std::string get(std::string_view name) const {
    std::ifstream in(path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace vesk::memory::testing
