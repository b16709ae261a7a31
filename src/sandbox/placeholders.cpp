#include "sandbox/placeholders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "support/entry_status.hpp"
#include "support/placeholder_mark.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// The mark tells a placeholder from a user's own empty directory or file.
constexpr mode_t kDirMark = support::kPlaceholderDirMark;
constexpr mode_t kFileMark = support::kPlaceholderFileMark;

// Another run may remove a placeholder between our finding and our locking
// it; each such loss costs one more attempt.
constexpr int kAttempts = 64;

mode_t mark_of(PlaceholderKind kind) { return kind == PlaceholderKind::directory ? kDirMark : kFileMark; }

bool right_type(const struct stat& st, PlaceholderKind kind) {
  return kind == PlaceholderKind::directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// What a placeholder found as `st` was made as: a placeholder is known by
// its mark, whatever its name (a file a configuration includes may bear any).
PlaceholderKind kind_of_entry(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? PlaceholderKind::directory : PlaceholderKind::file;
}

// What a placeholder holds while nobody changed it; none when that cannot be
// told.
std::optional<bool> blank(int fd, const struct stat& st, std::string_view content) {
  return support::placeholder_blank(fd, st, content);
}

bool has_mark(const struct stat& st, PlaceholderKind kind) {
  return right_type(st, kind) && support::has_placeholder_mark(st);
}

bool same_entry(const fs::path& path, dev_t dev, ino_t ino) {
  const auto st = support::entry_status(path);
  return st && st->st_dev == dev && st->st_ino == ino;
}

std::string failure(std::string_view what, const fs::path& path) {
  return fmt::format("could not {} {}: {}", what, path.string(), std::strerror(errno));
}

// Creates the placeholder; false when something is there already.
std::expected<bool, std::string> make(const fs::path& path, PlaceholderKind kind) {
  if (kind == PlaceholderKind::directory) {
    if (::mkdir(path.c_str(), kDirMark) == 0) return true;
  } else {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, kFileMark);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  if (errno == EEXIST) return false;
  if (errno == EACCES) {
    const std::string dir = path.parent_path().string();
    return std::unexpected(fmt::format("{} is not writable, so {} cannot be kept read-only for the command; the "
                                       "command was not started (`chmod u+w {}` makes it writable again)",
                                       dir, path.string(), dir));
  }
  return std::unexpected(failure("make a placeholder at", path));
}

// Writes a file placeholder's content into the one found as `st`. Every
// holder may do it (the same bytes at the same place), so a placeholder whose
// maker died before writing is completed by whoever takes it over.
std::expected<void, std::string> fill(const fs::path& path, const struct stat& st, std::string_view content) {
  support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat now {};
  if (!fd || ::fstat(fd.get(), &now) != 0) return std::unexpected(failure("fill the placeholder", path));
  // Replaced meanwhile: what is there now is not ours to write.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !has_mark(now, PlaceholderKind::file)) return {};
  if (::pwrite(fd.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    return std::unexpected(failure("fill the placeholder", path));
  }
  return {};
}

// Takes away a placeholder this run made but could not hold, unless someone
// filled it meanwhile (a directory that is not empty stays; a file that is
// not empty stays) or it is no longer one.
void unmake(const fs::path& path, PlaceholderKind kind) {
  const auto st = support::entry_status(path);
  if (!st || !has_mark(*st, kind)) return;
  if (kind == PlaceholderKind::directory) {
    ::rmdir(path.c_str());
  } else if (st->st_size == 0) {
    ::unlink(path.c_str());
  }
}

}  // namespace

PlaceholderKind placeholder_kind(const fs::path& path) {
  const fs::path name = path.filename();
  const bool file = name == "config" || name == "config.worktree" || name == "commondir" || name == "gitdir";
  return file ? PlaceholderKind::file : PlaceholderKind::directory;
}

std::string_view placeholder_content(const fs::path& path) {
  return support::placeholder_content(path.filename().native());
}

bool is_placeholder(const fs::path& path) { return support::is_placeholder(path); }

bool nothing_real_at(const fs::path& path) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Held open, the entry keeps its identity: a new one made in its place
    // cannot take its inode number meanwhile.
    support::UniqueFd entry(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return true;  // nothing there to bind: the launcher sees to it
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0 || !has_mark(st, kind_of_entry(st))) return false;
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat now {};
    if (!fd) {
      if (errno == ENOENT) continue;  // removed by the run that held it: look again
      return false;
    }
    if (::fstat(fd.get(), &now) != 0) return false;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    return blank(fd.get(), now, placeholder_content(path)).value_or(false);
  }
  // Made and removed faster than we can look: only placeholders do that, and
  // the launcher tells a real entry from one when it holds the path.
  return true;
}

bool closed_for_good(const fs::path& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return false;
  return ::access(dir.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
}

std::expected<std::optional<HeldPlaceholder>, std::string> HeldPlaceholder::hold(const fs::path& path,
                                                                                 PlaceholderKind kind) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto made = make(path, kind);
    if (!made) return std::unexpected(made.error());
    // One made here and then not held would be left behind: no run holds it.
    const auto refused = [&](std::string why) {
      if (*made) unmake(path, kind);
      return std::unexpected(std::move(why));
    };
    // Not following links and not waiting on a fifo: what is there may be
    // anything a user put there.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    support::UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
      if (errno == ENOENT) continue;  // a run that held it removed it just now
      if (*made) return refused(failure("open the placeholder", path));
      return std::nullopt;  // a link or something unreadable: real, and bound as it is
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refused(failure("inspect", path));
    const std::string_view content = placeholder_content(path);
    if (!*made && !(has_mark(st, kind) && blank(fd.get(), st, content).value_or(false))) return std::nullopt;
    // Without its mark a placeholder left behind could not be told from the user's own.
    if (*made && !has_mark(st, kind) && ::fchmod(fd.get(), mark_of(kind)) != 0) {
      return refused(failure("mark the placeholder", path));
    }
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return refused(failure("lock the placeholder", path));
    // The lock may have come only after the last holder removed it.
    if (!same_entry(path, st.st_dev, st.st_ino)) continue;
    if (kind == PlaceholderKind::file && st.st_size == 0 && !content.empty()) {
      if (auto filled = fill(path, st, content); !filled) return refused(filled.error());
    }
    return HeldPlaceholder(path, kind, std::move(fd), st.st_dev, st.st_ino);
  }
  return std::unexpected(fmt::format("the placeholder at {} keeps changing", path.string()));
}

void HeldPlaceholder::release(mode_t umask) {
  if (!fd_) return;
  // Failing leaves the hold dropped all the same: another run still holds
  // the placeholder and the last of them removes it.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0 || !same_entry(path_, dev_, ino_)) {
    fd_.reset();
    return;
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0 && has_mark(st, kind_)) {
    // Where it cannot be told whether someone filled it (out of descriptors,
    // say), it keeps its mark, and the next run, which can tell, takes it over.
    const std::optional<bool> unchanged = blank(fd_.get(), st, placeholder_content(path_));
    if (unchanged == true) {
      // One that cannot go (its directory closed meanwhile) keeps its mark,
      // so the next run takes it over instead of taking it for the user's.
      (void)(kind_ == PlaceholderKind::directory ? ::rmdir(path_.c_str()) : ::unlink(path_.c_str()));
    } else if (unchanged == false) {
      // Someone put something in it: it is theirs now, and opens like theirs.
      ::fchmod(fd_.get(), (kind_ == PlaceholderKind::directory ? 0777 : 0666) & ~umask);
    }
  }
  fd_.reset();
}

}  // namespace vesk::sandbox
