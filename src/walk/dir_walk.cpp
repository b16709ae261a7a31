#include "walk/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/directory_listing.hpp"
#include "support/kernel_files.hpp"
#include "support/thread_start.hpp"
#include "walk/dir_walk_ignore.hpp"

namespace vesk::walk {
namespace {

using walk_detail::IgnoreDir;
using walk_detail::IgnoreFilesPresent;

constexpr unsigned kMaxThreads = 16;

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::dir;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

// A directory on the way down, for finding link loops when links are followed.
struct DirId {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const DirId> parent;
};

struct Job {
  std::string dir;  // absolute; "" stands for "/"
  std::size_t depth = 0;
  std::size_t root = 0;
  std::shared_ptr<const IgnoreDir> ignore;  // in force above this directory
  std::shared_ptr<const DirId> ancestors;   // only when links are followed
  bool through_link = false;                // a root, or a followed link: open it following links
};

struct RawEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
  bool followed_link = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<struct stat> status;  // with look_at_entries
};

// A directory is read a batch of entries at a time, so that one holding
// millions of names costs the walk no more memory than one holding a few
// thousand. Most directories fit in the first batch and are closed at once.
constexpr std::size_t kBatchEntries = 4096;

struct Listing {
  std::vector<RawEntry> entries;            // the current batch
  std::shared_ptr<const IgnoreDir> ignore;  // in force for the entries
  std::shared_ptr<const DirId> self;
  support::DirectoryListing rest;  // open while entries remain unread
  bool read_all = false;
};

class JobQueue {
 public:
  void push(Job job) {
    {
      std::lock_guard lock(mutex_);
      add(std::move(job));
    }
    ready_.notify_one();
  }

  // Queues `job` unless kMostWaitingDirectories wait already; gives it back
  // then. One check and push under the lock: threads that each saw room
  // could otherwise all push past the bound.
  std::optional<Job> push_if_room(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (jobs_.size() >= kMostWaitingDirectories) return job;
      add(std::move(job));
    }
    ready_.notify_one();
    return std::nullopt;
  }

  // Blocks until there is a job, or until nothing is queued and nobody is
  // busy (every directory has been read), or the walk is aborted.
  std::optional<Job> pop() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (aborted_) return std::nullopt;
      if (!jobs_.empty()) {
        // Last in, first out: the walk stays close to depth first and the
        // queue stays short.
        Job job = std::move(jobs_.back());
        jobs_.pop_back();
        ++busy_;
        return job;
      }
      if (busy_ == 0) {
        ready_.notify_all();
        return std::nullopt;
      }
      ready_.wait(lock);
    }
  }

  std::size_t most_waiting() {
    std::lock_guard lock(mutex_);
    return most_waiting_;
  }

  void done() {
    std::lock_guard lock(mutex_);
    if (--busy_ == 0 && jobs_.empty()) ready_.notify_all();
  }

  void abort() {
    {
      std::lock_guard lock(mutex_);
      aborted_ = true;
    }
    ready_.notify_all();
  }

 private:
  void add(Job job) {
    jobs_.push_back(std::move(job));
    most_waiting_ = std::max(most_waiting_, jobs_.size());
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Job> jobs_;
  std::size_t most_waiting_ = 0;
  std::size_t busy_ = 0;
  bool aborted_ = false;
};

}  // namespace

std::string walk_root_path(const std::string& root) {
  std::filesystem::path path(root);
  if (path.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) path = cwd / path;
  }
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

// The visitor of the current walking thread when the walk was given a
// factory. Saved and restored around a walk, so a walk inside a visitor
// keeps its own.
thread_local const WalkVisitor* t_visitor = nullptr;

class ThreadVisitor {
 public:
  explicit ThreadVisitor(const WalkVisitorFactory* make) {
    if (make == nullptr) return;
    own_ = (*make)();
    saved_ = t_visitor;
    t_visitor = &own_;
    active_ = true;
  }
  ~ThreadVisitor() {
    if (active_) t_visitor = saved_;
  }
  ThreadVisitor(const ThreadVisitor&) = delete;
  ThreadVisitor& operator=(const ThreadVisitor&) = delete;

 private:
  WalkVisitor own_;
  const WalkVisitor* saved_ = nullptr;
  bool active_ = false;
};

class Walker {
 public:
  Walker(const WalkOptions& options, const WalkVisitor& visit, const WalkVisitorFactory* make = nullptr)
      : opts_(options), visit_(visit), make_(make) {}

  WalkEnd run(const std::vector<std::string>& roots) {
    const ThreadVisitor visitor(make_);
    if (opts_.ignore.git_global) load_global_rules();
    std::vector<Job> jobs;
    for (const auto& given : roots) {
      if (ended()) break;
      start_root(given, jobs);
    }
    unsigned threads =
        opts_.threads == 0 ? std::max(1u, std::min(std::thread::hardware_concurrency(), kMaxThreads)) : opts_.threads;
    if (opts_.sort) threads = 1;
    if (!ended() && !jobs.empty()) {
      if (threads == 1) {
        run_serial(std::move(jobs));
      } else {
        run_parallel(std::move(jobs), threads);
      }
    }
    if (cancelled_.load()) return WalkEnd::cancelled;
    if (stopped_.load()) return WalkEnd::stopped;
    return WalkEnd::finished;
  }

 private:
  bool ended() {
    if (stopped_.load(std::memory_order_relaxed) || cancelled_.load(std::memory_order_relaxed)) return true;
    if (opts_.cancel.cancelled()) {
      cancelled_.store(true);
      if (queue_ != nullptr) queue_->abort();
      return true;
    }
    return false;
  }

  WalkStep emit(WalkItem& item) {
    const WalkStep step = make_ != nullptr ? (*t_visitor)(item) : visit_(item);
    if (step == WalkStep::stop) {
      stopped_.store(true);
      if (queue_ != nullptr) queue_->abort();
    }
    return step;
  }

  void emit_error(std::string path, std::string message) {
    WalkItem item = std::unexpected(WalkError{std::move(path), std::move(message)});
    emit(item);
  }

  void emit_errors(std::vector<std::pair<std::string, std::string>>& errors) {
    for (auto& [path, message] : errors) emit_error(std::move(path), std::move(message));
    errors.clear();
  }

  void load_global_rules() {
    const auto path = find_global_excludes_file(opts_.env);
    if (!path) return;
    std::vector<std::pair<std::string, std::string>> errors;
    global_ = walk_detail::read_ignore_file(*path, errors);
    emit_errors(errors);
  }

  void start_root(const std::string& given, std::vector<Job>& jobs) {
    const std::string path = walk_root_path(given);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      emit_error(path, os_error(errno));
      return;
    }
    const EntryKind kind = kind_of_mode(st.st_mode);
    WalkItem item = WalkEntry{.path = path, .depth = 0, .kind = kind, .status = std::nullopt};
    const WalkStep step = emit(item);
    if (kind != EntryKind::dir || step != WalkStep::go_on) return;
    if (opts_.max_depth && *opts_.max_depth == 0) return;

    Job job;
    job.dir = path == "/" ? std::string() : path;
    job.root = roots_.size();
    job.through_link = true;
    roots_.push_back(job.dir);
    if (opts_.ignore.any() && opts_.parent_ignore_files) job.ignore = ancestors_ignore(job.dir);
    if (opts_.follow_links) job.ancestors = std::make_shared<const DirId>(DirId{st.st_dev, st.st_ino, nullptr});
    jobs.push_back(std::move(job));
  }

  // The ignore files present that count in this walk.
  IgnoreFilesPresent present_sources(IgnoreFilesPresent present) const {
    present.dot_ignore = present.dot_ignore && opts_.ignore.dot_ignore;
    present.gitignore = present.gitignore && opts_.ignore.gitignore;
    return present;
  }

  // The ignore files of "/", "/a", ... down to the root's parent.
  std::shared_ptr<const IgnoreDir> ancestors_ignore(const std::string& root_dir) {
    std::shared_ptr<const IgnoreDir> node;
    std::vector<std::pair<std::string, std::string>> errors;
    std::size_t end = 0;
    while (end < root_dir.size()) {
      const std::string dir = root_dir.substr(0, end);
      node = walk_detail::enter_dir(std::move(node), dir, -1, present_sources(walk_detail::probe_dir(dir)), errors,
                                    opts_.ignore.git_exclude);
      end = root_dir.find('/', end + 1);
      if (end == std::string::npos) break;
    }
    emit_errors(errors);
    return node;
  }

  RawEntry read_entry(int fd, const dirent& d) const {
    RawEntry entry;
    entry.name = d.d_name;
    switch (d.d_type) {
      case DT_REG:
        entry.kind = EntryKind::file;
        break;
      case DT_DIR:
        entry.kind = EntryKind::dir;
        break;
      case DT_LNK:
        entry.kind = EntryKind::symlink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        const bool found = ::fstatat(fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        entry.kind = found ? kind_of_mode(st.st_mode) : EntryKind::other;
        if (found && opts_.look_at_entries && entry.kind != EntryKind::dir) entry.status = st;
        break;
      }
      default:
        entry.kind = EntryKind::other;
    }
    if (opts_.look_at_entries && entry.kind != EntryKind::dir && d.d_type != DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.status = st;
    }
    if (opts_.follow_links && entry.kind == EntryKind::symlink) {
      struct stat st {};
      if (::fstatat(fd, d.d_name, &st, 0) == 0) {
        entry.kind = kind_of_mode(st.st_mode);
        entry.followed_link = true;
        entry.dev = st.st_dev;
        entry.ino = st.st_ino;
      }
    }
    return entry;
  }

  // Reads the next batch of `listing`'s directory (all of it when sorting)
  // into its entries, and closes the directory once it is read to its end
  // unless `keep_open`. False when there was nothing left to read.
  bool read_batch(Listing& listing, const char* path, bool keep_open = false) {
    listing.entries.clear();
    if (listing.read_all) listing.rest.reset();
    if (!listing.rest) return false;
    DIR* dir = listing.rest.get();
    const int fd = ::dirfd(dir);
    while (opts_.sort || listing.entries.size() < kBatchEntries) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) {
        listing.read_all = true;
        if (errno != 0) emit_error(path, os_error(errno));
        if (!keep_open) listing.rest.reset();
        break;
      }
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      listing.entries.push_back(read_entry(fd, *d));
    }
    if (opts_.sort) {
      std::sort(listing.entries.begin(), listing.entries.end(),
                [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
    }
    return true;
  }

  std::optional<Listing> list(const Job& job) {
    const char* path = job.dir.empty() ? "/" : job.dir.c_str();
    // A directory swapped for a link after we listed its parent must not
    // lead us away, so only a root or a followed link is opened through one.
    auto opened = support::open_directory(AT_FDCWD, path, job.through_link);
    if (!opened) {
      // /proc, /sys and the like, mounted anywhere in the tree or reached
      // through a root, are passed over without a word.
      if (!opened.error().refusal) emit_error(path, opened.error().message());
      return std::nullopt;
    }
    const int fd = opened->get();
    Listing listing;
    listing.rest.reset(::fdopendir(fd));
    if (!listing.rest) {
      emit_error(path, os_error(errno));
      return std::nullopt;
    }
    opened->release();
    read_batch(listing, path, true);
    // The ignore files must be known before the first entry is judged: from
    // the first batch when it holds the whole directory, else by name.
    IgnoreFilesPresent present;
    const auto holds = [&](const char* name) {
      struct stat st {};
      return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    std::vector<std::pair<std::string, std::string>> errors;
    if (opts_.ignore.any()) {
      if (!listing.read_all) {
        present = {.dot_ignore = holds(".ignore"), .gitignore = holds(".gitignore"), .git = holds(".git")};
      } else {
        for (const RawEntry& entry : listing.entries) {
          if (entry.name == ".ignore") present.dot_ignore = true;
          if (entry.name == ".gitignore") present.gitignore = true;
          if (entry.name == ".git") present.git = true;
        }
      }
      listing.ignore =
          walk_detail::enter_dir(job.ignore, job.dir, fd, present_sources(present), errors, opts_.ignore.git_exclude);
    }
    if (opts_.follow_links) {
      struct stat st {};
      if (::fstat(fd, &st) == 0)
        listing.self = std::make_shared<const DirId>(DirId{st.st_dev, st.st_ino, job.ancestors});
    }
    if (listing.read_all) listing.rest.reset();
    emit_errors(errors);
    return listing;
  }

  bool keep(const Job& job, const Listing& listing, std::string_view name, std::string_view path, bool is_dir) {
    if (opts_.ignore.any() && name == ".git") return false;
    if (opts_.overrides && !opts_.overrides->empty()) {
      const std::string_view rel = path.substr(roots_[job.root].size() + 1);
      switch (opts_.overrides->match(rel, is_dir)) {
        case IgnoreMatch::ignore:
          return false;
        case IgnoreMatch::allow:
          return true;
        case IgnoreMatch::none:
          break;
      }
    }
    if (opts_.ignore.any()) {
      const walk_detail::IgnoreContext context{
          .require_git = opts_.require_git, .global = global_ ? &*global_ : nullptr, .walk_root = roots_[job.root]};
      switch (walk_detail::match_ignore(listing.ignore.get(), path, is_dir, context)) {
        case IgnoreMatch::ignore:
          return false;
        case IgnoreMatch::allow:
          return true;
        case IgnoreMatch::none:
          break;
      }
    }
    return !(opts_.skip_hidden && name.starts_with('.'));
  }

  // Filters and visits one entry of a listed directory; gives the job for
  // entering it when it is a directory to go into.
  std::optional<Job> take(const Job& job, const Listing& listing, RawEntry& raw) {
    const bool is_dir = raw.kind == EntryKind::dir;
    std::string path;
    path.reserve(job.dir.size() + 1 + raw.name.size());
    path.append(job.dir).append("/").append(raw.name);
    if (!keep(job, listing, raw.name, path, is_dir)) return std::nullopt;
    const std::size_t depth = job.depth + 1;
    bool enter = is_dir && (!opts_.max_depth || depth < *opts_.max_depth);
    if (enter && raw.followed_link) {
      for (const DirId* a = listing.self.get(); a != nullptr; a = a->parent.get()) {
        if (a->dev == raw.dev && a->ino == raw.ino) {
          emit_error(std::move(path), "symbolic link loop to an ancestor directory");
          return std::nullopt;
        }
      }
    }
    std::string child_dir = enter ? path : std::string();
    WalkItem item =
        WalkEntry{.path = std::move(path), .depth = depth, .kind = raw.kind, .status = std::move(raw.status)};
    if (emit(item) != WalkStep::go_on || !enter) return std::nullopt;
    return Job{.dir = std::move(child_dir),
               .depth = depth,
               .root = job.root,
               .ignore = listing.ignore,
               .ancestors = listing.self,
               .through_link = raw.followed_link};
  }

  struct Frame {
    Job job;
    Listing listing;
    std::size_t next = 0;
  };

  // Depth first on this thread: a directory's contents come right after it.
  void run_serial(std::vector<Job> roots) {
    for (auto& root : roots) {
      std::vector<Frame> stack;
      if (auto listing = list(root)) stack.push_back(Frame{std::move(root), std::move(*listing)});
      while (!stack.empty() && !ended()) {
        Frame& top = stack.back();
        if (top.next == top.listing.entries.size()) {
          if (read_batch(top.listing, top.job.dir.empty() ? "/" : top.job.dir.c_str())) {
            top.next = 0;
          } else {
            stack.pop_back();
          }
          continue;
        }
        auto child = take(top.job, top.listing, top.listing.entries[top.next++]);
        if (!child) continue;
        if (auto listing = list(*child)) stack.push_back(Frame{std::move(*child), std::move(*listing)});
      }
      if (ended()) return;
    }
  }

  // Each thread takes a directory, visits its entries and queues the
  // directories among them for whichever thread is free.
  void run_parallel(std::vector<Job> roots, unsigned threads) {
    JobQueue queue;
    for (auto& root : roots) queue.push(std::move(root));
    queue_ = &queue;
    const auto on_cancel = opts_.cancel.on_cancel([&queue] { queue.abort(); });
    auto drain = [this, &queue] {
      while (auto job = queue.pop()) {
        if (auto listing = list(*job)) {
          const char* path = job->dir.empty() ? "/" : job->dir.c_str();
          do {
            for (auto& raw : listing->entries) {
              if (ended()) break;
              auto child = take(*job, *listing, raw);
              if (!child) continue;
              if (auto own = queue.push_if_room(std::move(*child))) {
                std::vector<Job> jobs;
                jobs.push_back(std::move(*own));
                run_serial(std::move(jobs));
              }
            }
          } while (!ended() && read_batch(*listing, path));
        }
        queue.done();
      }
    };
    auto work = [this, &drain] {
      const ThreadVisitor visitor(make_);
      drain();
    };
    {
      std::vector<std::jthread> helpers;
      helpers.reserve(threads - 1);
      for (unsigned i = 1; i < threads; ++i) {
        auto helper = support::start_thread("vesk-dir-walk", work);
        // Out of threads (a process limit): walk with those there are.
        if (!helper) break;
        helpers.push_back(std::move(*helper));
      }
      // The calling thread already has its visitor (from run()).
      drain();
    }
    queue_ = nullptr;
    if (opts_.counts != nullptr) opts_.counts->most_waiting = queue.most_waiting();
  }

  const WalkOptions& opts_;
  const WalkVisitor& visit_;
  const WalkVisitorFactory* make_;
  std::vector<std::string> roots_;  // as jobs hold them: "" for "/"
  std::optional<IgnoreRules> global_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> cancelled_{false};
  JobQueue* queue_ = nullptr;
};

}  // namespace

WalkEnd walk(const std::vector<std::string>& roots, const WalkOptions& options, const WalkVisitor& visit) {
  Walker walker(options, visit);
  return walker.run(roots);
}

WalkEnd walk(const std::vector<std::string>& roots, const WalkOptions& options,
             const WalkVisitorFactory& make_visitor) {
  const WalkVisitor unused;
  Walker walker(options, unused, &make_visitor);
  return walker.run(roots);
}

}  // namespace vesk::walk
