#include "checkpoint/owner_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "support/entry_status.hpp"

namespace vesk::checkpoint::detail {

namespace {

int open_marker(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int lock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// After a lock was granted: whether the file is still the one at `path`, and
// not one a pruning session unlinked between our open and our lock.
bool still_linked(int fd, const std::string& path) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return false;
  const auto named = support::entry_status(path);
  return named && held.st_dev == named->st_dev && held.st_ino == named->st_ino;
}

// Names that would make the marker path the marker directory or its parent.
bool has_marker_name(const std::string& owner) {
  return !owner.empty() && owner != "." && owner != ".." && owner.find('/') == std::string::npos;
}

}  // namespace

std::shared_ptr<std::mutex> named_mutex(const std::string& key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[key];
  if (auto existing = slot.lock()) return existing;
  auto made = std::make_shared<std::mutex>();
  slot = made;
  return made;
}

std::string marker_dir(const std::string& git_dir) { return git_dir + "/live"; }

std::unique_ptr<LiveMarker> LiveMarker::acquire(const std::string& git_dir,
                                                const std::string& owner) {
  if (!has_marker_name(owner)) return nullptr;
  const std::string dir = marker_dir(git_dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
  const std::string path = dir + "/" + owner;
  // A pruning session may unlink an idle marker while we open it: retry on the
  // new file until the one we hold is the one that is there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = open_marker(path, O_RDWR | O_CREAT);
    if (fd < 0) return nullptr;
    if (lock(fd, LOCK_SH) != 0) {
      ::close(fd);
      return nullptr;
    }
    if (still_linked(fd, path)) return std::unique_ptr<LiveMarker>(new LiveMarker(fd));
    ::close(fd);
  }
  return nullptr;
}

LiveMarker::~LiveMarker() { ::close(fd_); }

bool is_live(const std::string& git_dir, const std::string& owner) {
  if (!has_marker_name(owner)) return false;
  const int fd = open_marker(marker_dir(git_dir) + "/" + owner, O_RDONLY);
  if (fd < 0) return false;
  const bool live = lock(fd, LOCK_EX | LOCK_NB) == EWOULDBLOCK;
  ::close(fd);
  return live;
}

bool remove_if_idle(const std::string& git_dir, const std::string& owner, const std::string& path,
                    bool drop_marker) {
  const std::string marker = marker_dir(git_dir) + "/" + owner;
  const int fd = has_marker_name(owner) ? open_marker(marker, O_RDONLY) : -1;
  if (fd >= 0 && lock(fd, LOCK_EX | LOCK_NB) == EWOULDBLOCK) {
    ::close(fd);
    return false;
  }
  if (!path.empty()) ::unlink(path.c_str());
  if (fd >= 0) {
    if (drop_marker) ::unlink(marker.c_str());
    ::close(fd);
  }
  return true;
}

}  // namespace vesk::checkpoint::detail
