// Whether there is an entry at a path, and what it is, without following a
// symbolic link at the end: the look every "is there something here" check
// makes (a `.git` above a directory, an ignore file, a path a restore would
// overwrite). A dangling link is an entry: something is there that a create
// would collide with and that git would see.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>

namespace vesk::support {

// The status of the entry at `path` itself (lstat); the errno when there is
// none (ENOENT, ENOTDIR) or it cannot be looked at (EACCES on the way, ...).
// Callers that must tell "surely absent" from "could not look" test for
// ENOENT.
std::expected<struct stat, int> entry_status(const std::filesystem::path& path);

// Whether entry_status finds an entry; "could not look" is false.
bool entry_exists(const std::filesystem::path& path);

// Whether the entry at `path` itself is a symbolic link; "could not look"
// is false.
bool entry_is_link(const std::filesystem::path& path);

}  // namespace vesk::support
