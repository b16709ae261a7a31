#include "tools/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/stop_point.hpp"
#include "tools/file_io.hpp"
#include "tools/sibling_file.hpp"

namespace vesk::tools::files {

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

  remove_abandoned_siblings(dir);
  auto pending = create_replacement(dir, target->name);
  if (!pending) return std::unexpected(os(pending.error()));
  const int fd = pending->fd();

  if (auto written = write_all(fd, contents); !written) return std::unexpected(os(written.error()));
  if (exists) {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
      // Only a privileged process may give a file away; anyone else ends up
      // owning the new file, as with any replacement by rename.
      (void)::fchown(fd, old.st_uid, old.st_gid);
    }
    // After the chown, which may clear set-id bits.
    if (::fchmod(fd, old.st_mode & 07777) != 0) return std::unexpected(os(errno));
  }
  // Synced before the rename: a crash between the two must not leave an
  // empty file under the real name.
  if (::fsync(fd) != 0) return std::unexpected(os(errno));
  support::stop_point("replacement-written");
  // Named only now that it is whole, and renamed at once: the one moment a
  // kill leaves a file beside the target, which the next write there sweeps.
  const auto namer = replacement_namer(target->name);
  if (auto named = pending->name(namer); !named) return std::unexpected(os(named.error()));
  support::stop_point("replacement-named");
  if (auto renamed = pending->rename_over(target->name, true, namer); !renamed) {
    return std::unexpected(os(renamed.error()));
  }
  // The rename is durable once the directory is; the file is in place
  // either way, so a failure here is not reported as a failed write.
  if (OwnedFd sync_dir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync_dir) (void)::fsync(sync_dir.get());
  return {};
}

}  // namespace vesk::tools::files
