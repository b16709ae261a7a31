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

}  // namespace vesk::support
