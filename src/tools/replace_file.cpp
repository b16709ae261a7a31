#include "tools/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/file_io.hpp"
#include "tools/sibling_file.hpp"

namespace vesk::tools::support {

namespace {

BeneathError os(int err) { return BeneathError{BeneathError::Kind::Os, err}; }

// Rewrites the file where it stands: only for a file with other hard links.
std::expected<void, BeneathError> write_in_place(int dir, const std::string& name, std::string_view contents) {
  OwnedFd fd(::openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(os(errno));
  if (auto blocking = make_blocking(fd.get()); !blocking) return std::unexpected(os(blocking.error()));
  if (auto written = write_all(fd.get(), contents); !written) return std::unexpected(os(written.error()));
  if (::fsync(fd.get()) != 0) return std::unexpected(os(errno));
  return {};
}

}  // namespace

std::expected<void, BeneathError> replace_file(const paths::AbsPath& root, const paths::AbsPath& path,
                                               std::string_view contents) {
  auto target = locate_beneath(root, path, {.create_parents = true, .follow_final = true});
  if (!target) return std::unexpected(target.error());
  if (target->name.empty()) return std::unexpected(os(EISDIR));
  const int dir = target->dir.get();

  struct stat old {};
  const bool exists = ::fstatat(dir, target->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(os(errno));
  if (exists && !S_ISREG(old.st_mode)) return std::unexpected(os(S_ISDIR(old.st_mode) ? EISDIR : EINVAL));
  if (exists && old.st_nlink > 1) return write_in_place(dir, target->name, contents);

  auto fresh = create_sibling(dir, target->name, "tmp");
  if (!fresh) return std::unexpected(os(fresh.error()));
  OwnedFd fd = std::move(fresh->fd);
  const std::string temp = std::move(fresh->name);
  auto abandon = [&](int err) -> std::expected<void, BeneathError> {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(os(err));
  };

  if (auto written = write_all(fd.get(), contents); !written) return abandon(written.error());
  if (exists) {
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
      // Only a privileged process may give a file away; anyone else ends up
      // owning the new file, as with any replacement by rename.
      (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    // After the chown, which may clear set-id bits.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return abandon(errno);
  }
  // Synced before the rename: a crash between the two must not leave an
  // empty file under the real name.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(os(err));
  }
  if (::renameat(dir, temp.c_str(), dir, target->name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(os(err));
  }
  // The rename is durable once the directory is; the file is in place
  // either way, so a failure here is not reported as a failed write.
  if (OwnedFd sync_dir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync_dir) (void)::fsync(sync_dir.get());
  return {};
}

}  // namespace vesk::tools::support
