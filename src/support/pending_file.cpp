#include "support/pending_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "support/directory_listing.hpp"

namespace vesk::support {

namespace {

constexpr int kMaxAttempts = 16;

enum class Lock { taken, held_elsewhere, unsupported };

Lock try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
  return errno == EWOULDBLOCK ? Lock::held_elsewhere : Lock::unsupported;
}

// Whether `name` in `dir` is still the file open as `fd`.
bool names_file(int dir, const std::string& name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

// Where the kernel could not make the file unnamed: the file system lacks
// O_TMPFILE (EOPNOTSUPP), or the kernel does (EISDIR, EINVAL).
bool unnamed_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// A link to an unnamed file: through /proc, which any user may do, or where
// /proc is missing by the descriptor itself, which takes privilege.
int link_descriptor(int fd, int dir, const std::string& name) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int err = errno;
  if (err != ENOENT) return err;
  return ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : err;
}

}  // namespace

std::expected<PendingFile, int> PendingFile::create(int dir_fd, mode_t mode, const PendingNamer& namer) {
  UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(errno);
  UniqueFd unnamed(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (unnamed) {
    // No one else can reach a file without a name, so no one holds it yet.
    (void)try_lock(unnamed.get());
    return PendingFile(std::move(dir), std::move(unnamed), std::nullopt);
  }
  if (!unnamed_unsupported(errno)) return std::unexpected(errno);
  return create_named(std::move(dir), mode, namer);
}

std::expected<PendingFile, int> PendingFile::create_named(UniqueFd dir, mode_t mode, const PendingNamer& namer) {
  // O_EXCL refuses any existing name, a leftover or a planted link alike, so
  // only a file made here and now is ever written.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string name = namer(attempt);
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    // Between the create and the lock a sweep may have taken the file for
    // abandoned: it then holds it, or has removed it already. Either way
    // the name is its to clear, and a fresh one is ours.
    if (try_lock(fd.get()) == Lock::held_elsewhere || !names_file(dir.get(), name, fd.get())) continue;
    return PendingFile(std::move(dir), std::move(fd), std::move(name));
  }
  return std::unexpected(EEXIST);
}

std::expected<PendingFile, int> create_named_for_tests(int dir_fd, mode_t mode, const PendingNamer& namer) {
  UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(errno);
  return PendingFile::create_named(std::move(dir), mode, namer);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_(std::move(other.dir_)), fd_(std::move(other.fd_)), name_(std::exchange(other.name_, std::nullopt)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    fd_ = std::move(other.fd_);
    name_ = std::exchange(other.name_, std::nullopt);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() noexcept {
  // Only while it is still ours: the name is the writer's to clear up.
  if (name_ && fd_ && names_file(dir_.get(), *name_, fd_.get())) ::unlinkat(dir_.get(), name_->c_str(), 0);
  name_.reset();
  fd_.reset();
  dir_.reset();
}

std::expected<std::string, int> PendingFile::name(const PendingNamer& namer) {
  if (name_) return *name_;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string name = namer(attempt);
    const int err = link_descriptor(fd_.get(), dir_.get(), name);
    if (err == EEXIST) continue;
    if (err != 0) return std::unexpected(err);
    name_ = std::move(name);
    return *name_;
  }
  return std::unexpected(EEXIST);
}

std::expected<void, int> PendingFile::rename_over(const std::string& target, bool replace, const PendingNamer& namer) {
  auto named = name(namer);
  if (!named) return std::unexpected(named.error());
  const int err = replace ? (::renameat(dir_.get(), named->c_str(), dir_.get(), target.c_str()) == 0 ? 0 : errno)
                          : rename_without_replacing(dir_.get(), named->c_str(), dir_.get(), target.c_str());
  if (err != 0) return std::unexpected(err);
  name_.reset();
  return {};
}

std::expected<void, int> remove_abandoned_files(int dir_fd, const std::function<bool(std::string_view)>& is_pending) {
  const DirectoryListing entries = list_directory_at(dir_fd, ".");
  if (!entries) return std::unexpected(errno);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (!is_pending(name)) continue;
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A live writer holds its file locked until it is renamed into place.
    if (try_lock(fd.get()) != Lock::taken) continue;
    if (names_file(dir_fd, name, fd.get())) ::unlinkat(dir_fd, name.c_str(), 0);
  }
  // readdir ends with errno untouched, or set when the listing broke off.
  if (errno != 0) return std::unexpected(errno);
  return {};
}

int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

}  // namespace vesk::support
