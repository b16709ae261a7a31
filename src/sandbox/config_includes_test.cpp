#include "sandbox/config_includes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "sandbox/read_count_test_util.hpp"
#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ReadCount;
using testing::TempDir;

std::vector<fs::path> included_paths(const fs::path& config) {
  std::vector<fs::path> out;
  for (const auto& f : included_config_files(config, std::nullopt)) out.push_back(f.path);
  return out;
}

// A configuration written too lately for its stat data to tell (a rewrite
// of the same size in the same tick of a coarse clock leaves them as they
// were) is read again at every look, so what it includes is never taken
// from an earlier text.
TEST(ConfigIncludes, AConfigurationWrittenTooLatelyToTellIsReadAgain) {
  TempDir dir;
  const fs::path config = dir.path() / "config";
  std::ofstream(config) << "[include]\n\tpath = a.inc\n";
  ReadCount reads(config);
  EXPECT_EQ(included_paths(config), std::vector<fs::path>{dir.path() / "a.inc"});
  const std::size_t first = reads.reads();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(included_paths(config), std::vector<fs::path>{dir.path() / "a.inc"});
  EXPECT_GT(reads.reads(), first);
}

}  // namespace
}  // namespace vesk::sandbox
