#include "config/resolve.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "support/utf8.hpp"

namespace vesk::config {

namespace {

std::optional<std::string> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
  return account_home();
}

std::expected<paths::AbsPath, ConfigError> vesk_home() {
  if (const char* value = std::getenv("VESK_HOME"); value != nullptr) {
    auto home = paths::AbsPath::from_bytes(std::string_view(value));
    if (!home) return std::unexpected(ConfigError::path(std::move(home.error())));
    return *home;
  }
  auto user_home = user_home_dir();
  if (!user_home) return std::unexpected(ConfigError::unresolvable("the home directory"));
  std::string joined = std::move(*user_home);
  if (joined.back() != '/') joined += '/';
  joined += ".vesk";
  auto home = paths::AbsPath::from_bytes(std::move(joined));
  if (!home) return std::unexpected(ConfigError::path(std::move(home.error())));
  return *home;
}

std::expected<paths::AbsPath, ConfigError> resolve_workspace_root(std::string_view dir) {
  const std::string given(dir);
  char resolved[PATH_MAX];
  if (::realpath(given.c_str(), resolved) == nullptr) {
    return std::unexpected(
        ConfigError::read(support::utf8::decode_lossy(given), std::error_code(errno, std::generic_category())));
  }
  const std::string canonical(resolved);
  std::string current = canonical;
  while (true) {
    const std::string probe = current == "/" ? "/.git" : current + "/.git";
    struct stat info {};
    if (::stat(probe.c_str(), &info) == 0) {
      auto root = paths::AbsPath::from_bytes(std::string_view(current));
      if (!root) return std::unexpected(ConfigError::path(std::move(root.error())));
      return *root;
    }
    if (current == "/") break;
    const auto slash = current.find_last_of('/');
    current.resize(slash == 0 ? 1 : slash);
  }
  auto root = paths::AbsPath::from_bytes(std::string_view(canonical));
  if (!root) return std::unexpected(ConfigError::path(std::move(root.error())));
  return *root;
}

}  // namespace vesk::config
