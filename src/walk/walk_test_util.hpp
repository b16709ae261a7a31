// Test helpers of the walk's tests: those of the support tests, and the
// files a walk yields.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/files_test_util.hpp"
#include "walk/dir_walk.hpp"

namespace vesk::walk::test {

using namespace support::test;

// The files (not directories, links or others) the walk yields under
// `root`, relative to it and sorted, and the errors it reported.
struct WalkResult {
  std::vector<std::string> files;
  std::vector<std::string> errors;
  WalkEnd end = WalkEnd::finished;
};

inline WalkResult walk_files(const fs::path& root, WalkOptions options) {
  WalkResult result;
  std::mutex mutex;
  const std::string prefix = root.native() + "/";
  result.end = walk({root.native()}, options, [&](WalkItem& item) {
    std::lock_guard lock(mutex);
    if (!item) {
      result.errors.push_back(item.error().path + ": " + item.error().message);
    } else if (item->depth > 0 && item->kind == EntryKind::file) {
      result.files.push_back(item->path.substr(prefix.size()));
    }
    return WalkStep::go_on;
  });
  result.files = sorted(std::move(result.files));
  return result;
}

}  // namespace vesk::walk::test
