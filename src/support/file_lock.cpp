/*
 * Takes an exclusive flock, either on a lock file beside a target or on a directory's own
 * descriptor, and waits as long as another holder keeps it. The returned UniqueFd carries the
 * lock.
 */
#include "support/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vesk::support {

std::expected<UniqueFd, std::error_code> lock_beside(const std::filesystem::path& target) {
  std::filesystem::path file = target;
  file += ".lock";
  // O_NOFOLLOW makes a link named like the lock file fail the open instead of creating or locking
  // a file elsewhere.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return fd;
}

std::expected<UniqueFd, std::error_code> lock_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return fd;
}

}  // namespace vesk::support
