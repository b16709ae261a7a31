#include "sandbox/nested_repositories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <mutex>

#include "support/unique_fd.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// Large enough that a directory of a few thousand entries is one call.
constexpr std::size_t kListingBytes = 256 * 1024;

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

// One directory's listing: the repositories in it, the directories to visit.
void list_directory(const std::string& dir, bool top, std::vector<char>& listing,
                    std::vector<NestedRepository>& found, std::vector<std::string>& subdirs) {
  // O_NOFOLLOW: a directory swapped for a link after it was listed is not
  // entered either.
  support::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  ssize_t n;
  while ((n = ::getdents64(fd.get(), listing.data(), listing.size())) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(listing.data() + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (is_dot_or_dot_dot(name)) continue;
      const unsigned char type = entry_type(fd.get(), name, entry->d_type);
      if (std::strcmp(name, ".git") == 0) {
        // The root's own is the workspace's repository, protected on its own terms.
        auto form = repository_form(type);
        if (form && !top) found.push_back({joined(dir, name), *form});
        continue;
      }
      if (type == DT_DIR) subdirs.push_back(joined(dir, name));
    }
  }
}

// Directories waiting to be listed, shared by the threads of one walk.
class Walk {
 public:
  explicit Walk(const std::string& root) : pending_{root}, root_(root) {}

  // Lists directories until none is left and no thread can add more.
  void work(std::size_t limit = SIZE_MAX) {
    std::vector<char> listing(kListingBytes);
    std::vector<NestedRepository> found;
    std::vector<std::string> subdirs;
    std::unique_lock lock(mutex_);
    for (std::size_t done = 0; done < limit; ++done) {
      changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
      if (pending_.empty()) break;
      const std::string dir = std::move(pending_.back());
      pending_.pop_back();
      ++busy_;
      lock.unlock();
      list_directory(dir, dir == root_, listing, found, subdirs);
      lock.lock();
      --busy_;
      for (auto& d : subdirs) pending_.push_back(std::move(d));
      subdirs.clear();
      changed_.notify_all();
    }
    found_.insert(found_.end(), found.begin(), found.end());
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return pending_.empty() && busy_ == 0;
  }

  std::vector<NestedRepository> found() && { return std::move(found_); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pending_;
  const std::string root_;
  std::size_t busy_ = 0;
  std::vector<NestedRepository> found_;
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
    try {
      for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&walk] { walk.work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: those started, and this one, finish the walk.
    }
    walk.work();
  }
  std::vector<NestedRepository> found = std::move(walk).found();
  std::sort(found.begin(), found.end(),
            [](const NestedRepository& a, const NestedRepository& b) { return a.dot_git < b.dot_git; });
  return found;
}

}  // namespace vesk::sandbox
