#include "sandbox/left_locks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "support/directory_listing.hpp"
#include "support/entry_status.hpp"
#include "support/printable.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a descriptor of `process` (a directory in /proc) is the file.
bool holds_open(int process, dev_t dev, ino_t ino) {
  const support::DirectoryListing listing = support::list_directory_at(process, "fd");
  if (!listing) return false;  // ended, or not ours to look at
  const int fds = ::dirfd(listing.get());
  while (const dirent* e = ::readdir(listing.get())) {
    struct stat st {};
    if (all_digits(e->d_name) && ::fstatat(fds, e->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
      return true;
    }
  }
  return false;
}

// Whether any process this user may look at has the file open.
bool open_anywhere(dev_t dev, ino_t ino) {
  const support::DirectoryListing proc = support::list_directory("/proc");
  if (!proc) return true;  // cannot tell: kept
  bool found = false;
  while (const dirent* e = ::readdir(proc.get())) {
    if (!all_digits(e->d_name)) continue;
    const int process = ::openat(::dirfd(proc.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (process < 0) continue;
    found = holds_open(process, dev, ino);
    ::close(process);
    if (found) break;
  }
  return found;
}

// `text` as one word for a POSIX shell.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return support::printable(out + "'");
}

// Removes the entry as it is: a link itself, not where it leads; a
// directory with what it holds, no link inside it followed. Why not, when
// it could not be.
std::optional<std::string> removed(const SeenLock& lock) {
  std::error_code ec;
  if (lock.directory) {
    fs::remove_all(lock.path, ec);
  } else if (::unlink(lock.path.c_str()) != 0 && errno != ENOENT) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (!ec) return std::nullopt;
  return ec.message();
}

}  // namespace

std::optional<SeenLock> seen_lock(const fs::path& path) {
  const auto st = support::entry_status(path);
  if (!st) return std::nullopt;
  return SeenLock{path, st->st_dev, st->st_ino, S_ISDIR(st->st_mode)};
}

std::vector<std::string> remove_left_locks(const std::vector<SeenLock>& locks) {
  std::vector<std::string> left;
  for (const auto& lock : locks) {
    const auto now = seen_lock(lock.path);
    if (!now || now->dev != lock.dev || now->ino != lock.ino || open_anywhere(lock.dev, lock.ino)) continue;
    if (auto why = removed(*now)) {
      left.push_back(fmt::format("{}: {}; remove it with `rm -{}f -- {}` before you run git here",
                                 support::printable(lock.path.string()), *why, now->directory ? "r" : "",
                                 shell_quoted(lock.path.string())));
    }
  }
  return left;
}

}  // namespace vesk::sandbox
