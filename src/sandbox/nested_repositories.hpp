// The repositories inside a workspace: every `.git` below its root, at any
// depth, ignored directories included, for the writable roots to protect as
// the workspace's own. Runs on every confined launch, so it reads directories
// only (their entry types come with the listing), never looks at a file on
// its own, and remembers each root's listings for the process's next walk:
// a directory whose identity and times have not changed since is not listed
// again. Safe to call from several threads.
#pragma once

#include <filesystem>
#include <vector>

namespace vesk::sandbox {

struct NestedRepository {
  enum class Form { directory, file, link };

  std::filesystem::path dot_git;  // `<dir>/.git` as it stands below the root
  Form form;

  bool operator==(const NestedRepository&) const = default;
};

// Every `.git` strictly below `root` (the root's own is not one), sorted by
// path. The walk does not enter `.git` directories or follow symbolic links,
// and passes over directories it cannot read.
std::vector<NestedRepository> nested_repositories(const std::filesystem::path& root);

}  // namespace vesk::sandbox
