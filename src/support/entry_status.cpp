/*
 * Wraps lstat once, and entry_exists and entry_is_link reduce its result, so any errno reads as no
 * entry.
 */
#include "support/entry_status.hpp"

#include <cerrno>

namespace vesk::support {

std::expected<struct stat, int> entry_status(const std::filesystem::path& path) {
  struct stat info {};
  // errno is taken at once, before another call can change it.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return info;
}

bool entry_exists(const std::filesystem::path& path) { return entry_status(path).has_value(); }

bool entry_is_link(const std::filesystem::path& path) {
  const auto status = entry_status(path);
  return status && S_ISLNK(status->st_mode);
}

}  // namespace vesk::support
