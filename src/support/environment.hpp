// The process environment as components read it, and the user's home
// directory. Components that tests must point elsewhere take an EnvLookup
// (and, for the home, an account lookup) instead of calling getenv; the
// defaults read the real process.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vesk::support {

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Gives the account's home directory from the user database, or none.
using AccountHomeLookup = std::function<std::optional<std::string>()>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The current account's home in the user database (getpwuid_r, so any thread
// may ask); none when the account has no entry or its home is empty.
std::optional<std::string> account_home_dir();

// The user's home directory: $HOME when set and not empty, else the account's
// home; none when neither gives one. The text is returned as found, not
// checked to be absolute or to exist.
std::optional<std::string> home_dir(const EnvLookup& env = process_env,
                                    const AccountHomeLookup& account = account_home_dir);

}  // namespace vesk::support
