/*
 * Works out where the vesk home is and which files under it hold secrets. Three functions read
 * VESK_HOME with different acceptance rules and fall back to ".vesk" under the user's home.
 * default_home does the join. find_own_secrets hands OwnSecrets the home and its mcp directory,
 * each paired with a name predicate built on is_own_secret_name.
 */
#include "home-layout/home_layout.hpp"

#include <filesystem>
#include <system_error>

#include "support/utf8.hpp"

namespace vesk::home_layout {

namespace {

// These fix in_mcp_dir so each directory gets a one-argument predicate.
bool is_home_secret_name(std::string_view name) { return is_own_secret_name(name, false); }
bool is_mcp_secret_name(std::string_view name) { return is_own_secret_name(name, true); }

}  // namespace

std::string default_home(std::string user_home) {
  // Adds a separator only when one is missing: "/u" and "/u/" both give "/u/.vesk", "/" gives
  // "/.vesk", and an empty home gives "/.vesk".
  if (user_home.empty() || user_home.back() != '/') user_home += '/';
  user_home += ".vesk";
  return user_home;
}

std::optional<std::string> vesk_home_dir(const support::EnvLookup& env, const support::AccountHomeLookup& account) {
  if (auto value = env(kHomeVariable)) {
    // A blank or invalid value falls through to the default home. An accepted one is returned
    // untrimmed, so " /v " stays " /v ".
    if (support::utf8::is_valid(*value) && !support::utf8::trim_white_space(*value).empty()) return value;
  }
  auto home = support::home_dir(env, account);
  if (!home) return std::nullopt;
  return default_home(std::move(*home));
}

std::expected<std::string, NoUserHome> configured_home(const support::EnvLookup& env,
                                                       const support::AccountHomeLookup& account) {
  // Any present value is returned as written, including an empty one.
  if (auto value = env(kHomeVariable)) return std::move(*value);
  auto home = support::home_dir(env, account);
  if (!home) return std::unexpected(NoUserHome{});
  return default_home(std::move(*home));
}

std::optional<std::string> log_home(const support::EnvLookup& env) {
  if (auto home = env(kHomeVariable); home && !home->empty() && support::utf8::is_valid(*home)) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*home, ec);
    // A relative value is resolved against the current directory. If that resolution fails, the
    // raw value is used.
    return ec ? *home : absolute.string();
  }
  auto user_home = support::home_dir(env);
  if (!user_home) return std::nullopt;
  return default_home(std::move(*user_home));
}

std::string vendor_auth_file(std::string_view vendor) {
  std::string name = "auth.";
  name += vendor;
  name += ".json";
  return name;
}

bool is_own_secret_name(std::string_view name, bool in_mcp_dir) {
  // The size test demands at least one character between "auth." and ".json", so "auth..json" (ten
  // characters) is not a secret. Auth files count in both directories.
  if (name.size() > 10 && name.starts_with("auth.") && name.ends_with(".json")) return true;
  return in_mcp_dir ? name == kMcpClientsFile : name == kCredentialsFile;
}

support::OwnSecrets find_own_secrets(const std::optional<std::string>& home) {
  // With no home there is nothing to look in, so the result covers no files.
  if (!home) return support::OwnSecrets::find({});
  std::string mcp = *home;
  mcp += '/';
  mcp += kMcpDir;
  return support::OwnSecrets::find({{*home, is_home_secret_name}, {std::move(mcp), is_mcp_secret_name}});
}

}  // namespace vesk::home_layout
