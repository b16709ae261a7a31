// Replacing a workspace file whole, for write_file and edit. A file the user
// keeps must be either its old self or its new self after any crash: the new
// contents go to a fresh file beside it, unnamed until it is whole and synced,
// then renamed over it, so a kill mid-write leaves the old file untouched and
// nothing beside it.
#pragma once

#include <expected>
#include <string_view>

#include "paths/abs_path.hpp"
#include "tools/beneath.hpp"

namespace vesk::tools::files {

// Writes `contents` at `path` (beneath `root`, missing directories created).
// A symbolic link is written through at its target and stays a link; an
// existing file keeps its permissions and, where the process may, its owner.
// A file with several hard links is the one exception: a rename would split
// it from its other names, so it is rewritten in place. A temporary file is
// removed on any failure, and the target is then as it was.
std::expected<void, BeneathError> replace_file(const paths::AbsPath& root, const paths::AbsPath& path,
                                               std::string_view contents);

}  // namespace vesk::tools::files
