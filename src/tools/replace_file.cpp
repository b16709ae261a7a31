#include "tools/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "tools/file_io.hpp"

namespace vesk::tools::support {

namespace {

constexpr int kMaxNameAttempts = 16;
// Leaves room in a 255-byte name for the dot, the suffix and ".tmp".
constexpr std::size_t kMaxNameStem = 200;

BeneathError os(int err) { return BeneathError{BeneathError::Kind::Os, err}; }

std::string temp_name_beside(std::string_view name) {
  thread_local std::mt19937_64 random{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(".{}.{:016x}{:x}.tmp", vesk::support::utf8::cut_at_boundary(name, kMaxNameStem), random(),
                     counter.fetch_add(1));
}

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

  // O_EXCL and O_NOFOLLOW: only ever write into a file made here and now.
  std::string temp;
  OwnedFd fd;
  for (int attempt = 0; attempt < kMaxNameAttempts && !fd; ++attempt) {
    temp = temp_name_beside(target->name);
    fd = OwnedFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return std::unexpected(os(errno));
  }
  if (!fd) return std::unexpected(os(EEXIST));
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
