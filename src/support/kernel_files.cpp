#include "support/kernel_files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace vesk::support {
namespace {

// Not every one has a name in the headers of older systems.
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kFusectlMagic = 0x65735543;
constexpr unsigned long kMqueueMagic = 0x19800202;

// The file systems whose files are the kernel's view of processes, devices
// and itself rather than anyone's data. tmpfs (under /dev) is not among
// them: its devices are refused by their type.
constexpr unsigned long kKernelFileSystems[] = {
    PROC_SUPER_MAGIC,     SYSFS_MAGIC,         DEBUGFS_MAGIC,        TRACEFS_MAGIC,         SECURITYFS_MAGIC,
    SELINUX_MAGIC,        SMACK_MAGIC,         AAFS_MAGIC,           CGROUP_SUPER_MAGIC,    CGROUP2_SUPER_MAGIC,
    RDTGROUP_SUPER_MAGIC, BPF_FS_MAGIC,        DEVPTS_SUPER_MAGIC,   PSTOREFS_MAGIC,        EFIVARFS_MAGIC,
    BINFMTFS_MAGIC,       NSFS_MAGIC,          OPENPROM_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC, XENFS_SUPER_MAGIC,
    BINDERFS_SUPER_MAGIC, ANON_INODE_FS_MAGIC, PIPEFS_MAGIC,         SOCKFS_MAGIC,          BDEVFS_MAGIC,
    DMA_BUF_MAGIC,        DEVMEM_MAGIC,        SECRETMEM_MAGIC,      kConfigfsMagic,        kFusectlMagic,
    kMqueueMagic,
};

// openat2 is missing from kernels before 5.6, and a seccomp filter around
// vesk may refuse it; then links are followed as open() follows them and
// only the file system of what was opened is judged. Asked once, of "/", so
// that one file's own EPERM is not taken for the call's.
bool openat2_works() {
  static const bool works = [] {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return works;
}

int open_resolving(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
  if (!openat2_works()) return ::openat(dir_fd, path, flags);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
}

// ELOOP with magic links refused is a real loop, a last link that
// O_NOFOLLOW forbids, or a magic link on the way. Two O_PATH looks, which
// open nothing, tell them apart: the second alone allows magic links.
ReadOpenError failure(int dir_fd, const char* path, int flags, int error) {
  if (error == ELOOP && openat2_works()) {
    const int look = (flags & O_NOFOLLOW) | O_PATH | O_CLOEXEC;
    for (const std::uint64_t resolve : {std::uint64_t{RESOLVE_NO_MAGICLINKS}, std::uint64_t{0}}) {
      const int probe = open_resolving(dir_fd, path, look, resolve);
      if (probe < 0) continue;
      ::close(probe);
      if (resolve == 0) return ReadOpenError{ReadRefusal::kernel_file, 0};
      break;
    }
  }
  return ReadOpenError{std::nullopt, error};
}

std::expected<void, ReadOpenError> judge(int fd, const struct stat& st) {
  if (on_kernel_file_system(fd)) return std::unexpected(ReadOpenError{ReadRefusal::kernel_file, 0});
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return std::unexpected(ReadOpenError{ReadRefusal::device, 0});
  return {};
}

// The file that `opath` holds, opened anew for reading: through its own
// descriptor, so that it is the very file judged. Without /proc, the path
// again, accepted only when it still leads to the same file.
std::expected<UniqueFd, ReadOpenError> reopen(int opath, const struct stat& judged, int dir_fd, const char* path,
                                              int resolve_flags) {
  const std::string own = "/proc/self/fd/" + std::to_string(opath);
  constexpr int kRead = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  UniqueFd fd(::open(own.c_str(), kRead));
  if (!fd && errno == ENOENT) fd = UniqueFd(open_resolving(dir_fd, path, resolve_flags | kRead, RESOLVE_NO_MAGICLINKS));
  if (!fd) return std::unexpected(ReadOpenError{std::nullopt, errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadOpenError{std::nullopt, errno});
  if (st.st_dev != judged.st_dev || st.st_ino != judged.st_ino) {
    return std::unexpected(ReadOpenError{std::nullopt, ESTALE});
  }
  return fd;
}

}  // namespace

std::string ReadOpenError::message() const {
  if (!refusal) return std::strerror(error);
  switch (*refusal) {
    case ReadRefusal::kernel_file:
      return "a process or kernel file; vesk does not read those";
    case ReadRefusal::device:
      return "a device file; vesk does not read those";
    case ReadRefusal::not_regular:
      return "not a regular file";
  }
  return {};
}

bool on_kernel_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  for (const unsigned long magic : kKernelFileSystems) {
    if (type == magic) return true;
  }
  return false;
}

std::expected<UniqueFd, ReadOpenError> look_at(int dir_fd, const char* path, bool follow_final) {
  const int flags = O_PATH | O_CLOEXEC | (follow_final ? 0 : O_NOFOLLOW);
  UniqueFd fd(open_resolving(dir_fd, path, flags, RESOLVE_NO_MAGICLINKS));
  if (!fd) return std::unexpected(failure(dir_fd, path, flags, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadOpenError{std::nullopt, errno});
  if (auto judged = judge(fd.get(), st); !judged) return std::unexpected(judged.error());
  if (S_ISLNK(st.st_mode)) return std::unexpected(ReadOpenError{std::nullopt, ELOOP});
  return fd;
}

std::expected<UniqueFd, ReadOpenError> open_regular(int dir_fd, const char* path, bool follow_final) {
  auto looked = look_at(dir_fd, path, follow_final);
  if (!looked) return std::unexpected(looked.error());
  struct stat st {};
  if (::fstat(looked->get(), &st) != 0) return std::unexpected(ReadOpenError{std::nullopt, errno});
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadOpenError{std::nullopt, EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadOpenError{ReadRefusal::not_regular, 0});
  return reopen(looked->get(), st, dir_fd, path, follow_final ? 0 : O_NOFOLLOW);
}

std::expected<UniqueFd, ReadOpenError> open_regular_below(int dir_fd, const char* relative) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  UniqueFd fd(open_resolving(dir_fd, relative, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
  if (!fd) return std::unexpected(ReadOpenError{std::nullopt, errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadOpenError{std::nullopt, errno});
  if (auto judged = judge(fd.get(), st); !judged) return std::unexpected(judged.error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadOpenError{std::nullopt, EISDIR});
  // Regular, so O_NONBLOCK changes nothing for the reads to come.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadOpenError{ReadRefusal::not_regular, 0});
  return fd;
}

std::expected<UniqueFd, ReadOpenError> open_directory(int dir_fd, const char* path, bool follow_final) {
  // O_DIRECTORY fails on anything else before it is opened, so no device acts.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_final ? 0 : O_NOFOLLOW);
  UniqueFd fd(open_resolving(dir_fd, path, flags, RESOLVE_NO_MAGICLINKS));
  if (!fd) return std::unexpected(failure(dir_fd, path, flags, errno));
  if (on_kernel_file_system(fd.get())) return std::unexpected(ReadOpenError{ReadRefusal::kernel_file, 0});
  return fd;
}

}  // namespace vesk::support
