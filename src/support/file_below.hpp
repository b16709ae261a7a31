// Files below a directory that vesk owns (plans under the home), reached
// without ever following a symbolic link below that directory: each component
// is opened with O_NOFOLLOW from the descriptor of the one before, so a link
// planted inside the tree cannot send a write or a read anywhere else. The
// base directory itself is taken as it is (a home may well be a link).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/atomic_file.hpp"
#include "support/unique_fd.hpp"

namespace vesk::support {

struct BelowOptions {
  // Missing directories, the base included, are created with this mode.
  mode_t dir_mode = 0700;
  // The mode of a written file, whatever the umask.
  mode_t file_mode = 0600;
};

// Opens the directory `base/relative` (relative may be empty), creating what
// is missing when `create` is set. A link, or anything but a directory, on
// the way below `base` fails with ELOOP or ENOTDIR.
std::expected<UniqueFd, FileError> open_dir_below(const std::filesystem::path& base,
                                                  const std::filesystem::path& relative, bool create,
                                                  const BelowOptions& options = {});

// Writes `base/relative` through a fresh temporary file renamed over it, synced
// before and after, so a reader sees the old contents or the new. `relative`
// must be a plain relative path (no "..", no empty file name).
std::expected<void, FileError> write_below(const std::filesystem::path& base, const std::filesystem::path& relative,
                                           std::string_view contents, const BelowOptions& options = {});

// The contents of the regular file `base/relative`; none when it is missing,
// not a regular file, or reached through a link.
std::optional<std::string> read_below(const std::filesystem::path& base, const std::filesystem::path& relative);

}  // namespace vesk::support
