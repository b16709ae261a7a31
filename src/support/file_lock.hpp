// One lock across a read-modify-write of a shared file. Two processes that
// each read a file, change it and write it back would otherwise both start
// from the old text, and the second rename would drop the first one's change.
// Callers that rewrite state files (configuration, .mcp.json, trust stores)
// hold it from before the read to after the rename.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "support/unique_fd.hpp"

namespace vesk::support {

// An exclusive flock on `<target>.lock`, created 0600 beside the target when
// missing (its directory must exist). The lock goes when the descriptor is
// closed; the file stays, since removing it would let a third process lock a
// new file while the second still holds the old one.
std::expected<UniqueFd, std::error_code> lock_beside(const std::filesystem::path& target);

// An exclusive flock on the directory `dir` itself, for files that live in a
// project's tree, where a lock file beside them would show up as a change.
// flock is per open descriptor: a process that holds it and asks again waits
// for itself, so one span takes it once.
std::expected<UniqueFd, std::error_code> lock_directory(const std::filesystem::path& dir);

}  // namespace vesk::support
