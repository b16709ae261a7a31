// Fetching a plugin's source for an install or update: a git clone with
// nothing inherited that could redirect git, the revision of what was
// fetched, and the copy of a local directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "plugin/change_error.hpp"

namespace vesk::plugin::lifecycle {

// Refuses a reference git would read as an option rather than a name.
ChangeResult<void> refuse_option_like(const std::optional<std::string>& reference);
// A clone of `url` into `dest`, at `reference` (a branch, tag or commit) when given.
ChangeResult<void> clone(const std::string& url, const std::optional<std::string>& reference,
                         const std::filesystem::path& dest);
ChangeResult<std::optional<std::string>> revision(const std::filesystem::path& dir);
// The files and directories of `from`, its .git and links left out.
ChangeResult<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vesk::plugin::lifecycle
