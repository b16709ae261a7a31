// Whether bwrap can confine a command on this machine, for the end-to-end
// tests that need the sandbox and skip where it cannot run: a pid namespace
// over a read-only root, which every confined command gets.
//
//   if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
//   if (!bwrap_confines({"setpriv", "--reuid=65534", ...})) ...  // as that user
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace vesk::e2e {

// `as`, when given, are the words that run bwrap as another user.
inline bool bwrap_confines(std::vector<std::string> as = {}) {
  as.insert(as.end(), {"bwrap", "--ro-bind", "/", "/", "--unshare-pid", "true"});
  auto probe = support::run({.argv = std::move(as)}, "", {});
  return probe && probe->status.success();
}

}  // namespace vesk::e2e
