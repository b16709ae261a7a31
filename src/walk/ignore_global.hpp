// Where git finds the user's global excludes file: `core.excludesFile` of the
// system and global git configuration, else $XDG_CONFIG_HOME/git/ignore or
// ~/.config/git/ignore. The directory walk looks it up once per walk; the
// environment is passed in so that tests can point it at their own files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/environment.hpp"

namespace vesk::walk {

// The path of the global excludes file (it may not exist), or none when
// neither the configuration nor HOME / XDG_CONFIG_HOME give one. Only the
// system and global configuration files are read, not a repository's own,
// and their `include` directives are not followed.
std::optional<std::string> find_global_excludes_file(const support::EnvLookup& env = support::process_env);

// The last value of `core.excludesFile` in the text of one git configuration
// file (names compared without case, values unquoted and unescaped as git
// does), with a leading "~/" made absolute with `home`.
std::optional<std::string> excludes_file_in_git_config(std::string_view text, const std::optional<std::string>& home);

}  // namespace vesk::walk
