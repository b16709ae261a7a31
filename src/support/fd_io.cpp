/*
 * Retries read, write and fsync on EINTR and passes any other errno on. read_to_end stops at end
 * of input and fails past its cap, while read_up_to stops at its count, so bytes beyond it stay
 * unread.
 */
#include "support/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "support/unique_fd.hpp"

namespace vesk::support {

std::expected<std::string, int> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    // Compared as limit - out.size() so nothing overflows at the default SIZE_MAX. With limit 10
    // and 8 bytes held, a read of 3 fails with EFBIG.
    if (static_cast<std::size_t>(n) > limit - out.size()) return std::unexpected(EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, int> read_file_to_end(const char* path, std::size_t limit) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  return read_to_end(fd.get(), limit);
}

std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string out;
  constexpr std::size_t kChunk = 65536;
  while (out.size() < limit) {
    const std::size_t want = std::min(kChunk, limit - out.size());
    const std::size_t old = out.size();
    // Grown before the read so the bytes land in place, then cut back to what arrived, or to old
    // on failure.
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace vesk::support
