// Running git in the user's repository for the environment text: never taking
// optional locks, never running a program the repository's own configuration
// names (a filter, a hook, an fsmonitor daemon), and never waiting past a time
// limit, so a slow or hostile repository cannot hold up a model request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "paths/abs_path.hpp"

namespace vesk::workspace {

inline constexpr std::chrono::milliseconds kGitTimeLimit{5000};
inline constexpr std::size_t kStatusLinesKept = 40;

struct VcsStatus {
  std::optional<std::string> branch;  // absent when git printed nothing
  std::vector<std::string> changes;   // the first 40 porcelain lines
  std::uint64_t more = 0;             // lines beyond those
  bool operator==(const VcsStatus&) const = default;
};

// `git <args>` in `dir`: its standard output, lossy UTF-8 and trimmed; none
// when git could not start, failed or ran past the time limit.
std::optional<std::string> git(const paths::AbsPath& dir, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit = kGitTimeLimit);

// Branch and status of the work tree at `root`; none when either command fails.
std::optional<VcsStatus> vcs_status(const paths::AbsPath& root);

}  // namespace vesk::workspace
