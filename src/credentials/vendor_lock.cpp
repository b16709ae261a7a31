#include "credentials/vendor_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "support/atomic_file.hpp"
#include "support/entry_status.hpp"
#include "support/last_error.hpp"

namespace vesk::credentials {

namespace {

using WallClock = std::chrono::system_clock;

using support::last_error;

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

// Every removal of a lock file, stale or our own, runs under an exclusive
// flock on its directory, and judges the file again under it. Creation needs
// no such lock: it only succeeds where no file is, and while the file judged
// is there nobody else can remove or replace it, so what is removed is what
// was judged. Moving a file aside first (or removing after a check made
// outside the lock) would let a third contender's fresh lock be taken away.
class RemovalLock {
 public:
  explicit RemovalLock(const std::string& lock_path) {
    const auto slash = lock_path.rfind('/');
    const std::string dir = slash == 0 ? "/" : lock_path.substr(0, slash);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    int r = 0;
    while ((r = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RemovalLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RemovalLock(const RemovalLock&) = delete;
  RemovalLock& operator=(const RemovalLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Removes the lock file if it is still the one judged stale. Where the
// directory cannot be locked the file stays, and the contender waits.
void break_stale(const std::string& path, const struct stat& judged, std::chrono::milliseconds stale_after) {
  RemovalLock removal(path);
  if (!removal.held()) return;
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || !same_file(now, judged)) return;
  const auto age = age_of(now);
  if (age && *age > stale_after) ::unlink(path.c_str());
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
        break_stale(path, st, timing.stale_after);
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
  // Without the directory lock the check below still keeps a successor's
  // file in all but a narrow race.
  RemovalLock removal(path_);
  struct stat mine {};
  const auto there = support::entry_status(path_);
  if (::fstat(fd_, &mine) == 0 && there && same_file(mine, *there)) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

}  // namespace vesk::credentials
