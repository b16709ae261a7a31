/*
 * Reads a file's bytes from a given offset to its end with positioned reads through a fixed 64 KiB
 * buffer, reporting any open, stat or read failure as a system error code.
 */
#include "core/store_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::core::detail {

std::expected<std::string, std::error_code> read_file_from(const std::filesystem::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // errno is saved before close so the code reported is that of the failing call, not of close.
  auto fail = [fd] {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::system_category()));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  std::string out;
  // Reserves only for a regular file larger than the offset: size 100 with offset 30 reserves 70,
  // while an offset at or past the end reserves nothing and yields an empty string.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > offset) {
    out.reserve(static_cast<std::size_t>(static_cast<std::uint64_t>(st.st_size) - offset));
  }
  auto pos = static_cast<off_t>(offset);
  char buffer[65536];
  for (;;) {
    // pread leaves the descriptor's own offset alone; an interrupted read retries at the same
    // position, and the first zero-length read ends the loop.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    pos += n;
  }
  ::close(fd);
  return out;
}

}  // namespace vesk::core::detail
