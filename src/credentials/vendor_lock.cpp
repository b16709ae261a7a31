#include "credentials/vendor_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "support/atomic_file.hpp"

namespace vesk::credentials {

namespace {

using WallClock = std::chrono::system_clock;

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Age of the lock file on the wall clock; nothing when it cannot be told or
// lies in the future (such a file is never stale).
std::optional<std::chrono::nanoseconds> age_of(const struct stat& st) {
  const auto mtime = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = WallClock::now();
  if (mtime > now) return std::nullopt;
  return now - mtime;
}

// Removes a stale lock file without removing a fresh one that a contender put
// in its place meanwhile: the file is first moved aside, and if what was moved
// is not the file we judged stale it is put back.
void break_stale(const std::string& path, const struct stat& judged) {
  std::random_device rd;
  const std::string aside = fmt::format("{}.stale.{}.{:x}", path, ::getpid(), rd());
  if (::rename(path.c_str(), aside.c_str()) != 0) return;
  struct stat moved {};
  if (::lstat(aside.c_str(), &moved) == 0 && !same_file(moved, judged)) {
    // Someone else's fresh lock: give it back unless yet another one is there.
    if (::link(aside.c_str(), path.c_str()) != 0) { /* the path is taken again; nothing better to do */ }
  }
  ::unlink(aside.c_str());
}

}  // namespace

bool is_valid_vendor(std::string_view vendor) {
  if (vendor.empty() || vendor.front() == '-') return false;
  for (char c : vendor) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::expected<MutationLock, AuthFileError> lock_vendor(const paths::AbsPath& dir, std::string_view vendor,
                                                       const LockTiming& timing) {
  if (!is_valid_vendor(vendor)) return std::unexpected(AuthFileError{AuthFileError::InvalidVendor{std::string(vendor)}});
  if (auto made = support::create_directories(dir.str(), 0700); !made) {
    return std::unexpected(AuthFileError::io(dir.str(), made.error().code));
  }
  const std::string path = fmt::format("{}/auth.{}.lock", dir.str() == "/" ? "" : dir.str(), vendor);
  const auto start = WallClock::now();
  // A stale file that cannot be removed must not make us spin without pause:
  // takeovers without a pause are allowed only while they make progress.
  int takeovers_in_a_row = 0;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return MutationLock(path, fd);
    }
    if (errno != EEXIST) return std::unexpected(AuthFileError::io(path, last_error()));

    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      const auto age = age_of(st);
      if (age && *age > timing.stale_after && takeovers_in_a_row < 3) {
        ++takeovers_in_a_row;
        break_stale(path, st);
        continue;
      }
    }
    takeovers_in_a_row = 0;
    const auto now = WallClock::now();
    if (now - start < timing.wait_limit || now < start) {
      std::this_thread::sleep_for(timing.pause);  // sleep_for resumes after signals
      continue;
    }
    return std::unexpected(AuthFileError{AuthFileError::Locked{path, static_cast<std::uint64_t>(timing.wait_limit.count())}});
  }
}

MutationLock::MutationLock(MutationLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

MutationLock::~MutationLock() {
  if (fd_ < 0) return;
  // Remove the file only while it is still the one we created: a holder that
  // took longer than the stale age may have lost it to a successor, whose lock
  // must survive our release.
  struct stat mine {}, there {};
  if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 && same_file(mine, there)) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

}  // namespace vesk::credentials
