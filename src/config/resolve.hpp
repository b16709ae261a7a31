// Finding the two roots of a run: the program's home directory (`VESK_HOME`,
// else `.vesk` under the user's home) and the workspace root (the nearest
// directory holding `.git`). Called by the command layer at every start and by
// the terminal interface when it opens a transcript for a directory.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.hpp"
#include "paths/abs_path.hpp"
#include "support/environment.hpp"

namespace vesk::config {

// `VESK_HOME` when present (even empty: it must then be an absolute path,
// taken exactly as written), else the user's home joined with ".vesk". Reads
// the environment and the user database; touches no file.
std::expected<paths::AbsPath, ConfigError> vesk_home();

// The user's home directory: `HOME` when set and not empty, else the account's
// home in the user database; none when neither gives one. What "~" means in a
// directory override's pattern.
std::optional<std::string> user_home_dir();

// The nearest of the canonical form of `dir` and its ancestors (up to "/")
// that holds an entry named ".git" (a file counts; symlinks are followed); the
// canonical `dir` itself when none does. A `dir` that cannot be resolved fails
// with a Read error naming it as given.
std::expected<paths::AbsPath, ConfigError> resolve_workspace_root(std::string_view dir);

namespace detail {
// Where the home directories come from: the environment and the account
// database. Tests replace them to reach the cases a real machine hides.
struct HomeSources {
  support::EnvLookup env;
  support::AccountHomeLookup account_home;
};
HomeSources system_home_sources();
std::optional<std::string> user_home_dir(const HomeSources& sources);
std::expected<paths::AbsPath, ConfigError> vesk_home(const HomeSources& sources);
}  // namespace detail

}  // namespace vesk::config
