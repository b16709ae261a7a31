// What the launcher checks before bwrap mounts: the paths bwrap's arguments
// name as mount sources and places. bwrap follows symbolic links in both when
// it mounts, so a directory swapped for a link between vesk's planning and
// bwrap's mount would have a writable bind land on what the link leads to, or
// a read-only one leave the protected name free. Each path must be reached
// without a link at the moment it is checked; the entry watch (set before the
// check) sees any swap after it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::sandbox {

struct MountPath {
  std::filesystem::path path;
  bool may_be_missing = false;  // a `-try` bind: nothing is mounted then
  bool parent_only = false;     // a link bwrap makes: only where it goes
};

// The paths in bwrap's arguments `argv` (its own name first), up to the
// command. An option this does not know is refused: a mount it could not see
// would go unchecked.
std::expected<std::vector<MountPath>, std::string> mount_paths(std::span<const std::string> argv);

// Why `p` cannot be mounted as planned (a link on the way, or missing), as
// one line; nothing when it can.
std::optional<std::string> mount_path_fault(const MountPath& p);

// Every entry on the way to each path, outermost first, each once: the names
// whose replacement would redirect a mount.
std::vector<std::filesystem::path> entries_on_the_way(const std::vector<MountPath>& paths);

}  // namespace vesk::sandbox
