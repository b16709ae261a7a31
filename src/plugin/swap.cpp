#include "plugin/swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <spdlog/logger.h>

#include "support/fd_io.hpp"
#include "support/logging.hpp"
#include "support/unique_fd.hpp"

namespace vesk::plugin::lifecycle {

namespace {

namespace fs = std::filesystem;

auto swap_log() { return support::logging::logger("vesk_plugin::install"); }

// renameat2 with `flags`, or the plain rename a file system without them
// (one that answers EINVAL) allows: for a move onto a free name, which the
// trust store's lock keeps free.
int rename_with(const fs::path& from, const fs::path& to, unsigned flags) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
  if (errno == EINVAL && flags == RENAME_NOREPLACE && ::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

// `from` into `to`'s place, and what was there to where `from` was.
int two_renames(const fs::path& from, const fs::path& to) {
  fs::path parked = from;
  parked += ".parked";
  if (::rename(to.c_str(), parked.c_str()) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::rename(parked.c_str(), to.c_str());
    return err;
  }
  return ::rename(parked.c_str(), from.c_str()) == 0 ? 0 : errno;
}

// The directory opened for a sync, or the error that names it.
ChangeResult<support::UniqueFd> open_directory(const fs::path& dir) {
  support::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(ChangeError::from_io({errno, std::generic_category()}, "opening " + dir.string()));
  return fd;
}

}  // namespace

ChangeResult<void> sync_staged_tree(const fs::path& staged) {
  auto dir = open_directory(staged);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (::syncfs(dir->get()) != 0) {
    return std::unexpected(ChangeError::from_io({errno, std::generic_category()}, "syncing " + staged.string()));
  }
  return {};
}

ChangeResult<void> sync_directory(const fs::path& dir) {
  auto opened = open_directory(dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A file system that cannot sync a directory says EINVAL: nothing to do.
  if (const int err = support::fsync_retrying(opened->get()); err != 0 && err != EINVAL) {
    return std::unexpected(ChangeError::from_io({err, std::generic_category()}, "syncing " + dir.string()));
  }
  return {};
}

ChangeResult<Swap> Swap::in(const fs::path& staged, const fs::path& dest) {
  Swap swap;
  swap.staged_ = staged;
  swap.dest_ = dest;
  std::error_code ec;
  swap.replacing_ = fs::exists(fs::symlink_status(dest, ec));
  int err = 0;
  if (!swap.replacing_) {
    err = rename_with(staged, dest, RENAME_NOREPLACE);
  } else if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0) {
    err = errno;
    if (err == EINVAL) {
      swap.apart_ = true;
      err = two_renames(staged, dest);
    }
  }
  if (err != 0) return std::unexpected(ChangeError::from_io({err, std::generic_category()}, "installing into " + dest.string()));
  swap.active_ = true;
  return swap;
}

Swap::Swap(Swap&& other) noexcept
    : staged_(std::move(other.staged_)),
      dest_(std::move(other.dest_)),
      replacing_(other.replacing_),
      apart_(other.apart_),
      active_(std::exchange(other.active_, false)) {}

void Swap::restore() {
  if (!active_) return;
  active_ = false;
  int err = 0;
  if (!replacing_) {
    err = rename_with(dest_, staged_, RENAME_NOREPLACE);
  } else if (apart_) {
    err = two_renames(dest_, staged_);
  } else if (::renameat2(AT_FDCWD, dest_.c_str(), AT_FDCWD, staged_.c_str(), RENAME_EXCHANGE) != 0) {
    err = errno;
  }
  if (err != 0) swap_log()->warn("could not put back {}: {}", dest_.string(), std::generic_category().message(err));
}

}  // namespace vesk::plugin::lifecycle
