#include "sandbox/nested_repositories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/thread_start.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// Large enough that a directory of a few thousand entries is one call.
constexpr std::size_t kListingBytes = 256 * 1024;
// Directories a thread takes from the shared queue at once.
constexpr std::size_t kBatch = 8;

// The entry's type as the listing gave it; only a file system that leaves it
// out (DT_UNKNOWN) costs a look at the entry, which never follows a link.
unsigned char entry_type(int dir, const char* name, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

std::optional<NestedRepository::Form> repository_form(unsigned char type) {
  switch (type) {
    case DT_DIR: return NestedRepository::Form::directory;
    case DT_REG: return NestedRepository::Form::file;
    case DT_LNK: return NestedRepository::Form::link;
    default: return std::nullopt;  // a fifo or a socket is no repository to git
  }
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::string joined(const std::string& dir, const char* name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// What a directory held when it was listed: the repositories in it and the
// directories below it.
struct Listing {
  std::vector<NestedRepository> repositories;
  std::vector<std::string> subdirs;
};

// How a directory looked: any change of its entries (made, removed,
// renamed) gives it a new modification and change time.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const Identity&) const = default;
};

std::int64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<Identity> identity_of(int dirfd, const char* path, int flags) {
  struct statx sx {};
  constexpr unsigned kWanted = STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME;
  if (::statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & kWanted) != kWanted || !S_ISDIR(sx.stx_mode)) return std::nullopt;
  return Identity{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, nanoseconds(sx.stx_mtime),
                  nanoseconds(sx.stx_ctime)};
}

std::int64_t now_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A directory changed this recently may change again within the same tick of
// the file system's clock, keeping its times: its listing is not kept.
constexpr std::int64_t kSettledNs = 1'000'000'000;

bool settled(const Identity& id, std::int64_t listed_at) {
  return id.mtime_ns < listed_at - kSettledNs && id.ctime_ns < listed_at - kSettledNs;
}

// Local file systems keep a directory's times as its entries change, on the
// clock of this machine; a network or user-space one may not.
bool keeps_times(const char* dir) {
  struct statfs fs {};
  if (::statfs(dir, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// One directory's listing, and how the directory looked when it was listed.
std::optional<Identity> list_directory(const std::string& dir, bool top, std::vector<char>& buffer,
                                       Listing& listing) {
  // O_NOFOLLOW: a directory swapped for a link after it was listed is not
  // entered either.
  support::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Taken from what is listed, so a listing kept is that directory's.
  auto identity = identity_of(fd.get(), "", AT_EMPTY_PATH);
  ssize_t n;
  while ((n = ::getdents64(fd.get(), buffer.data(), buffer.size())) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (is_dot_or_dot_dot(name)) continue;
      const unsigned char type = entry_type(fd.get(), name, entry->d_type);
      if (std::strcmp(name, ".git") == 0) {
        // The root's own is the workspace's repository, protected on its own terms.
        auto form = repository_form(type);
        if (form && !top) listing.repositories.push_back({joined(dir, name), *form});
        continue;
      }
      if (type == DT_DIR) listing.subdirs.push_back(joined(dir, name));
    }
  }
  // A listing cut short is no listing to keep.
  return n == 0 ? identity : std::nullopt;
}

using Remembered = std::unordered_map<std::string, std::pair<Identity, Listing>>;

// The listings of the last walk of each root, so the next walk lists again
// only the directories that changed since: looking at a directory costs far
// less than listing it. Shared by every launch of the process.
class WalkMemory {
 public:
  std::shared_ptr<const Remembered> recall(const std::string& root) {
    std::lock_guard lock(mutex_);
    auto it = by_root_.find(root);
    return it == by_root_.end() ? nullptr : it->second;
  }

  void keep(const std::string& root, std::shared_ptr<const Remembered> listings) {
    std::lock_guard lock(mutex_);
    by_root_[root] = std::move(listings);
  }

  bool keeps_times_on(dev_t dev, const char* dir) {
    std::lock_guard lock(mutex_);
    auto it = local_.find(dev);
    if (it == local_.end()) it = local_.emplace(dev, keeps_times(dir)).first;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Remembered>> by_root_;
  std::map<dev_t, bool> local_;
};

WalkMemory& walk_memory() {
  static WalkMemory memory;
  return memory;
}

// Directories waiting to be looked at, shared by the threads of one walk.
class Walk {
 public:
  explicit Walk(const std::string& root)
      : pending_{root}, root_(root), previous_(walk_memory().recall(root)), kept_(std::make_shared<Remembered>()) {}

  // Looks at directories until none is left and no thread can add more.
  void work(std::size_t limit = SIZE_MAX) {
    std::vector<char> buffer(kListingBytes);
    std::vector<NestedRepository> found;
    std::vector<std::string> subdirs;
    std::vector<std::pair<std::string, std::pair<Identity, Listing>>> kept;
    std::unique_lock lock(mutex_);
    std::vector<std::string> batch;
    for (std::size_t done = 0; done < limit; done += batch.size()) {
      changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
      if (pending_.empty()) break;
      // A few at a time: a look at a remembered directory is short, and the
      // lock would otherwise be taken as often as a directory is looked at.
      batch.clear();
      while (!pending_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(pending_.back()));
        pending_.pop_back();
      }
      ++busy_;
      lock.unlock();
      for (const auto& dir : batch) visit(dir, buffer, found, subdirs, kept);
      lock.lock();
      --busy_;
      const std::size_t added = subdirs.size();
      for (auto& d : subdirs) pending_.push_back(std::move(d));
      subdirs.clear();
      // Wake a thread for each directory to look at, or all once none is
      // left: waking all each time costs more than a look at a directory.
      if (added == 1) {
        changed_.notify_one();
      } else if (added > 1 || (pending_.empty() && busy_ == 0)) {
        changed_.notify_all();
      }
    }
    found_.insert(found_.end(), found.begin(), found.end());
    for (auto& [dir, entry] : kept) kept_->insert_or_assign(std::move(dir), std::move(entry));
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return pending_.empty() && busy_ == 0;
  }

  // The repositories found; what was listed is kept for the next walk.
  std::vector<NestedRepository> finish() && {
    walk_memory().keep(root_, std::move(kept_));
    return std::move(found_);
  }

 private:
  void visit(const std::string& dir, std::vector<char>& buffer, std::vector<NestedRepository>& found,
             std::vector<std::string>& subdirs,
             std::vector<std::pair<std::string, std::pair<Identity, Listing>>>& kept) {
    if (previous_) {
      auto it = previous_->find(dir);
      // The same directory, its entries untouched since it was listed.
      if (it != previous_->end() && identity_of(AT_FDCWD, dir.c_str(), 0) == it->second.first) {
        const Listing& listing = it->second.second;
        found.insert(found.end(), listing.repositories.begin(), listing.repositories.end());
        subdirs.insert(subdirs.end(), listing.subdirs.begin(), listing.subdirs.end());
        kept.emplace_back(dir, it->second);
        return;
      }
    }
    const std::int64_t listed_at = now_ns();
    Listing listing;
    auto identity = list_directory(dir, dir == root_, buffer, listing);
    found.insert(found.end(), listing.repositories.begin(), listing.repositories.end());
    subdirs.insert(subdirs.end(), listing.subdirs.begin(), listing.subdirs.end());
    if (identity && settled(*identity, listed_at) && walk_memory().keeps_times_on(identity->dev, dir.c_str())) {
      kept.emplace_back(dir, std::pair{*identity, std::move(listing)});
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pending_;
  const std::string root_;
  std::size_t busy_ = 0;
  std::vector<NestedRepository> found_;
  const std::shared_ptr<const Remembered> previous_;
  std::shared_ptr<Remembered> kept_;
};

// A small tree is listed before a thread could start; a large one is
// listed by several, since the time goes to the kernel's listing calls.
constexpr std::size_t kListedAlone = 256;
constexpr unsigned kMostThreads = 8;

}  // namespace

std::vector<NestedRepository> nested_repositories(const fs::path& root) {
  Walk walk(root.string());
  walk.work(kListedAlone);
  if (!walk.finished()) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
      auto helper = support::start_thread("vesk-nested-git", [&walk] { walk.work(); });
      // No more threads to be had: those started, and this one, finish the walk.
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
    walk.work();
  }
  std::vector<NestedRepository> found = std::move(walk).finish();
  std::sort(found.begin(), found.end(),
            [](const NestedRepository& a, const NestedRepository& b) { return a.dot_git < b.dot_git; });
  return found;
}

}  // namespace vesk::sandbox
