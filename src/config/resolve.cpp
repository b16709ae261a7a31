/*
 * Resolves the person's home, the vesk home and a workspace's root directory. The detail functions
 * take the environment and account home as a HomeSources value, while the public ones pass the
 * running process's. A workspace root is the nearest ancestor of the canonical directory, itself
 * included, holding a .git entry, or that directory when none does.
 */
#include "config/resolve.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "home-layout/home_layout.hpp"
#include "support/environment.hpp"
#include "support/utf8.hpp"

namespace vesk::config {

namespace detail {

HomeSources system_home_sources() { return {support::process_env, support::account_home_dir}; }

std::optional<std::string> user_home_dir(const HomeSources& sources) {
  return support::home_dir(sources.env, sources.account_home);
}

std::expected<paths::AbsPath, ConfigError> vesk_home(const HomeSources& sources) {
  auto chosen = home_layout::configured_home(sources.env, sources.account_home);
  if (!chosen) return std::unexpected(ConfigError::unresolvable("the home directory"));
  auto home = paths::AbsPath::from_bytes(std::move(*chosen));
  if (!home) return std::unexpected(ConfigError::path(std::move(home.error())));
  return *home;
}

}  // namespace detail

std::optional<std::string> user_home_dir() { return detail::user_home_dir(detail::system_home_sources()); }

std::expected<paths::AbsPath, ConfigError> vesk_home() {
  return detail::vesk_home(detail::system_home_sources());
}

std::expected<paths::AbsPath, ConfigError> resolve_workspace_root(std::string_view dir) {
  const std::string given(dir);
  char resolved[PATH_MAX];
  if (::realpath(given.c_str(), resolved) == nullptr) {
    // The given bytes may not be UTF-8, so they are decoded lossily for the message; errno holds
    // realpath's failure.
    return std::unexpected(ConfigError::read(support::utf8::decode_lossy(given),
                                             std::error_code(errno, std::generic_category())));
  }
  const std::string canonical(resolved);
  std::string current = canonical;
  while (true) {
    const std::string probe = current == "/" ? "/.git" : current + "/.git";
    struct stat info {};
    // stat succeeds for a .git of any type, so either a file or a directory marks the root.
    if (::stat(probe.c_str(), &info) == 0) {
      auto root = paths::AbsPath::from_bytes(std::string_view(current));
      if (!root) return std::unexpected(ConfigError::path(std::move(root.error())));
      return *root;
    }
    if (current == "/") break;
    const auto slash = current.find_last_of('/');
    // Cuts the last component: "/a/b" becomes "/a", and "/a" (slash at 0) becomes "/", which is
    // probed once before the loop ends.
    current.resize(slash == 0 ? 1 : slash);
  }
  auto root = paths::AbsPath::from_bytes(std::string_view(canonical));
  if (!root) return std::unexpected(ConfigError::path(std::move(root.error())));
  return *root;
}

}  // namespace vesk::config
