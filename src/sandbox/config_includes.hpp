// The files a git configuration file includes: `include.path` and every
// `includeIf.<condition>.path` whatever its condition (which of them holds
// changes with the branch or the directory), then what those include in
// turn, to git's own depth. A confined command that could write one of them
// could have the person's next git run a program, so the writable roots
// protect those that lie in them as they protect the configuration itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::sandbox {

struct IncludedFile {
  std::filesystem::path path;          // as git finds it, normalised, links on the way resolved
  std::filesystem::path as_it_stands;  // as written, made absolute: a link here is noted
};

// What `config` includes, as git resolves the paths: relative ones from the
// including file's directory, "~/" from `home` (none: such a path is left
// out). Each file once, in the order found. Only the first
// kMostConfigBytesRead of each file are read (a configuration file is the
// person's, not a command's, and a launch must not cost a read of whatever
// size it has), and only when one of the files read may have been written
// since the last look (support/file_stamp.hpp): otherwise a launch costs a
// look at them.
std::vector<IncludedFile> included_config_files(const std::filesystem::path& config,
                                                const std::optional<std::string>& home);

inline constexpr std::size_t kMostConfigBytesRead = 1024 * 1024;

}  // namespace vesk::sandbox
