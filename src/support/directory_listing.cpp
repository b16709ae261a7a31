/*
 * Opens directories for readdir, by path or beneath an open directory descriptor.
 */
#include "support/directory_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::support {

DirectoryListing list_directory(const char* path) { return DirectoryListing(::opendir(path)); }

DirectoryListing list_directory_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DirectoryListing listing(::fdopendir(fd));
  if (!listing) {
    // fdopendir did not take the descriptor, so it is closed here; errno is saved so the caller
    // sees fdopendir's reason.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return listing;
}

}  // namespace vesk::support
