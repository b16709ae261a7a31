// Reading a whole file that is expected to be small (a cache record, a
// kernel setting), for callers that treat "cannot read it" as "not there".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::support {

// The file's bytes; nothing when it is missing, unreadable, a symbolic link
// (the last component is never followed) or larger than `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace vesk::support
