// vesk's home: which directory it is and which of its files hold secrets.
// The command sandbox hides those files from shell commands, the readers
// that run inside the process (read_file, grep, the "@" file finder) refuse
// them through support::OwnSecrets, and the credential stores name their
// files from here, so the three never disagree about what is secret.
//
//   const auto secrets = home_layout::find_own_secrets(home_layout::vesk_home_dir());
//   if (secrets.covers_open(fd)) refuse;
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/environment.hpp"
#include "support/own_secrets.hpp"

namespace vesk::home_layout {

// The variable that names the home in place of ".vesk" under the user's home.
inline constexpr const char* kHomeVariable = "VESK_HOME";

// ".vesk" under `user_home`, with no doubled separator.
std::string default_home(std::string user_home);

// Three readings of the home, each what its users have always been given.

// The readers', the sandbox's and the secret gate's: VESK_HOME when it is
// set, valid UTF-8 and not blank after trimming (the value is used
// untrimmed); else the default home; none without a user's home.
std::optional<std::string> vesk_home_dir(const support::EnvLookup& env = support::process_env,
                                         const support::AccountHomeLookup& account = support::account_home_dir);

// The configuration's: VESK_HOME whenever it is present, as written (even
// empty: whether it is a usable path is the caller's check); else the default
// home; an error without a user's home.
struct NoUserHome {};
std::expected<std::string, NoUserHome> configured_home(const support::EnvLookup& env,
                                                       const support::AccountHomeLookup& account);

// The log file's, looked up before any configuration is read: VESK_HOME when
// it is not empty and valid UTF-8, a relative one taken from the current
// directory; else the default home; none without a user's home.
std::optional<std::string> log_home(const support::EnvLookup& env);

// The file names under the home that hold secrets.
inline constexpr std::string_view kCredentialsFile = "credentials.json";
inline constexpr std::string_view kMcpDir = "mcp";
// The MCP servers' registered clients, in kMcpDir.
inline constexpr std::string_view kMcpClientsFile = "clients.json";
// A vendor's sign-in, in the home: "auth.<vendor>.json".
std::string vendor_auth_file(std::string_view vendor);
// Whether a file of this name holds secrets when it lies directly in the home
// (`in_mcp_dir` false) or in its kMcpDir directory.
bool is_own_secret_name(std::string_view name, bool in_mcp_dir);

// The secret files under `home` as they are now (none without a home).
support::OwnSecrets find_own_secrets(const std::optional<std::string>& home);

}  // namespace vesk::home_layout
