#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "support/entry_status.hpp"
#include "support/fd_io.hpp"
#include "support/hex.hpp"
#include "support/pending_file.hpp"

namespace vesk::support {

namespace fs = std::filesystem;

namespace {

// Links followed before a chain counts as a loop, as the kernel counts them.
constexpr int kMaxLinkHops = 40;
// Of a target's name, what a temporary name keeps: well inside NAME_MAX even
// for long target names.
constexpr std::size_t kMaxTempBase = 128;

std::string random_suffix() {
  // Unpredictable as well as unique: a name another user could guess is one
  // they could plant something at first (O_EXCL would then only make us retry).
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}.{:016x}{:x}", ::getpid(), rng(), counter.fetch_add(1));
}

// "<pid>.<hex>.tmp": what random_suffix() and default_temp_name() put after
// the target's name.
bool is_temp_suffix(std::string_view rest) {
  auto digits = [](std::string_view text, bool hex) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [hex](char c) { return hex ? hex::is_lower_digit(c) : c >= '0' && c <= '9'; });
  };
  if (!rest.ends_with(".tmp")) return false;
  rest.remove_suffix(4);
  const std::size_t dot = rest.find('.');
  return dot != std::string_view::npos && digits(rest.substr(0, dot), false) && digits(rest.substr(dot + 1), true);
}

fs::path directory_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Where a write to `target` lands: `target` itself, or the file at the end of
// the chain of links found there (a relative one read against its link's
// directory). People keep such files in a dotfiles checkout behind a link,
// and replacing the link would silently cut it loose. A chain ending at
// nothing is refused rather than creating a file somewhere the user may not
// expect.
std::expected<fs::path, FileError> write_destination(const fs::path& target) {
  fs::path at = target;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    const auto st = entry_status(at);
    if (!st) {
      const int err = st.error();
      // Nothing at the name itself: a new file, or an error the write will
      // name when it meets it.
      if (hops == 0) return at;
      if (err == ENOENT) {
        return std::unexpected(FileError{
            fmt::format("could not write {}: its link leads to {}, which does not exist", target.native(), at.native()),
            std::error_code(ENOENT, std::generic_category())});
      }
      return detail::file_error("could not follow the link at", target, err);
    }
    if (!S_ISLNK(st->st_mode)) return at;
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return detail::file_error("could not follow the link at", target, ec.value());
    at = next.is_absolute() ? next : directory_of(at) / next;
  }
  return detail::file_error("could not follow the link at", target, ELOOP);
}

// A best-effort fsync of a directory: file systems that cannot sync a
// directory say EINVAL, which is no reason to report a failed write.
int sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = fsync_retrying(fd);
  ::close(fd);
  return err == EINVAL ? 0 : err;
}

// The mode the temporary file is created with, and the one set on it once
// it is open (none: the created mode stands).
struct ModePlan {
  mode_t create = 0600;
  std::optional<mode_t> set;
};

ModePlan plan_mode(int dir_fd, const std::string& name, mode_t mode, ModeRule rule) {
  if (rule == ModeRule::exact) return {0600, mode};
  struct stat st {};
  // Not following a link: the name is already the end of any chain, so a
  // link here now was put there since and is replaced, its target's bits
  // saying nothing about this file. Set-id bits stay behind.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    return {0600, st.st_mode & 0777};
  }
  // The kernel takes the umask off as it creates the file; reading the umask
  // ourselves would mean setting it, process-wide, under other threads.
  return {mode, std::nullopt};
}

// Removes the entries of `dir` that `is_temp` picks and no live writer holds.
std::expected<void, FileError> remove_temp_files_in(const fs::path& dir,
                                                    const std::function<bool(std::string_view)>& is_temp) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ENOENT) return {};
    return detail::file_error("could not read", dir, errno);
  }
  auto swept = remove_abandoned_files(dir_fd, is_temp);
  ::close(dir_fd);
  if (!swept) return detail::file_error("could not read", dir, swept.error());
  return {};
}

}  // namespace

std::expected<void, FileError> create_directories(const fs::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return detail::file_error("could not create", dir, ENOTDIR);
  }
  if (errno != ENOENT) return detail::file_error("could not create", dir, errno);
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = create_directories(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime, which is as good.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return detail::file_error("could not create", dir, err);
  }
  return {};
}

std::expected<void, FileError> write_atomically(const fs::path& target, std::string_view contents,
                                                const AtomicWriteOptions& options) {
  return detail::write_atomically(target, contents, options, detail::default_temp_name);
}

std::expected<void, FileError> detail::write_atomically(const fs::path& target,
                                                        std::string_view contents,
                                                        const AtomicWriteOptions& options,
                                                        const TempNamer& namer) {
  const std::string link_name = target.filename().native();
  if (link_name.empty() || link_name == "." || link_name == "..") {
    return detail::file_error("could not write", target, EISDIR);
  }
  const auto destination = options.through_links ? write_destination(target) : target;
  if (!destination) return std::unexpected(destination.error());
  const std::string file_name = destination->filename().native();
  if (file_name.empty() || file_name == "." || file_name == "..") {
    return detail::file_error("could not write", *destination, EISDIR);
  }
  const fs::path dir = directory_of(*destination);
  if (options.create_parent) {
    if (auto made = create_directories(dir, options.parent_mode); !made) return made;
  }

  // The directory is resolved once, so the temporary file and the rename
  // land in the same one.
  const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return detail::file_error("could not create a temporary file beside", *destination, errno);
  auto replaced = replace_in_directory(dir_fd, file_name, *destination, contents, options.mode, options.mode_rule,
                                       options.sync, namer);
  ::close(dir_fd);
  if (!replaced) return replaced;
  if (options.sync) {
    if (const int err = sync_directory(dir); err != 0) {
      return detail::file_error("could not sync the directory of", *destination, err);
    }
  }
  return {};
}

std::expected<void, FileError> detail::replace_in_directory(int dir_fd, const std::string& name, const fs::path& target,
                                                            std::string_view contents, mode_t mode, ModeRule rule,
                                                            bool sync, const TempNamer& namer) {
  const ModePlan plan = plan_mode(dir_fd, name, mode, rule);
  const PendingNamer temp_name = [&](int attempt) { return namer(name, attempt); };
  // Unnamed until whole, and locked while it lives: a writer killed here
  // leaves nothing, or a file the next sweep knows for abandoned.
  auto pending = PendingFile::create(dir_fd, plan.create, temp_name);
  if (!pending) return detail::file_error("could not create a temporary file beside", target, pending.error());
  const int fd = pending->fd();

  // fchmod, not the open mode: the umask must not widen or narrow what the
  // caller asked for, and the file is 0600 until then. A file created with
  // the umask's mode holds nothing yet, and later no more than the target
  // will show with that same mode.
  if (plan.set && ::fchmod(fd, *plan.set) != 0) return detail::file_error("could not set the mode of", target, errno);
  if (const int err = write_fully(fd, contents); err != 0) return detail::file_error("could not write", target, err);
  // Sync before the rename: a crash between them must not leave an empty file
  // under the target's name.
  if (sync) {
    if (const int err = fsync_retrying(fd); err != 0) return detail::file_error("could not write", target, err);
  }
  if (auto renamed = pending->rename_over(name, true, temp_name); !renamed) {
    return detail::file_error("could not replace", target, renamed.error());
  }
  return {};
}

std::string detail::default_temp_name(std::string_view file_name, int /*attempt*/) {
  return fmt::format(".{}.{}.tmp", file_name.substr(0, kMaxTempBase), random_suffix());
}

std::expected<void, FileError> remove_abandoned_temp_files(const fs::path& link_or_target) {
  // The writer made its temporary file beside the file the link leads to.
  const auto destination = write_destination(link_or_target);
  if (!destination) {
    // A link that leads nowhere was never written through: nothing to clear.
    if (destination.error().code == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(destination.error());
  }
  const fs::path& target = *destination;
  const std::string prefix = "." + target.filename().native().substr(0, kMaxTempBase) + ".";
  return remove_temp_files_in(directory_of(target), [&](std::string_view name) {
    return name.starts_with(prefix) && is_temp_suffix(name.substr(prefix.size()));
  });
}

std::expected<void, FileError> remove_abandoned_temp_files_in(const fs::path& dir) {
  return remove_temp_files_in(dir, [](std::string_view name) {
    // ".<file name>.<pid>.<hex>.tmp": the file name may hold dots itself.
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
    const std::size_t hex = name.rfind('.', name.size() - 5);
    if (hex == std::string_view::npos || hex == 0) return false;
    const std::size_t pid = name.rfind('.', hex - 1);
    return pid != std::string_view::npos && pid > 1 && is_temp_suffix(name.substr(pid + 1));
  });
}

std::unexpected<FileError> detail::file_error(std::string_view what, const fs::path& path, int err) {
  return std::unexpected(FileError{fmt::format("{} {}: {}", what, path.native(), std::strerror(err)),
                                   std::error_code(err, std::generic_category())});
}

std::expected<AppendFile, FileError> AppendFile::open(const fs::path& path,
                                                      const AppendOptions& options) {
  if (options.create_parent) {
    if (auto made = create_directories(directory_of(path), options.parent_mode); !made) {
      return std::unexpected(made.error());
    }
  }
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  // Try to create first so that only a file we made gets our mode; an
  // existing file keeps the one its owner chose.
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    if (::fchmod(fd, options.mode) != 0) {
      const int err = errno;
      ::close(fd);
      return detail::file_error("could not set the mode of", path, err);
    }
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return detail::file_error("could not open", path, errno);
  return AppendFile(path, fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, FileError> AppendFile::append(std::string_view bytes) {
  if (const int err = write_fully(fd_, bytes); err != 0) {
    return detail::file_error("could not write", path_, err);
  }
  return {};
}

std::expected<void, FileError> AppendFile::sync() {
  if (const int err = fsync_retrying(fd_); err != 0) {
    return detail::file_error("could not sync", path_, err);
  }
  return {};
}

}  // namespace vesk::support
