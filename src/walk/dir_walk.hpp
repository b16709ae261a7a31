// The directory walk shared by list_dir, grep and the file finder. It walks
// one or more roots depth first and hands each entry to a visitor, leaving
// out what .gitignore files (at every level and in the roots' ancestors),
// .ignore files, a repository's info/exclude and the global excludes file
// exclude, as git reads them, and hidden entries; with glob overrides, a
// depth limit, several threads and cancellation. Errors met on the way
// (an unreadable directory, a broken ignore file) are items of the walk.
// It never enters /proc, /sys and their kin, wherever they are mounted or
// however a root reaches them (kernel_files.hpp), and reads directories a
// batch of entries at a time, so a huge one costs no more memory than a
// small one.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancel_token.hpp"
#include "walk/ignore_global.hpp"
#include "walk/ignore_rules.hpp"

namespace vesk::walk {

enum class EntryKind : std::uint8_t { file, dir, symlink, other };

struct WalkEntry {
  // The root (made absolute and lexically normal) joined with the names
  // below it.
  std::string path;
  std::size_t depth = 0;  // 0 for a root, 1 for its entries
  // The entry's own kind: a symbolic link is a symlink unless links are
  // followed, then it is what it points to. A root is always looked at
  // through links.
  EntryKind kind = EntryKind::other;
  // With WalkOptions::look_at_entries, the entry itself (lstat) as its
  // directory was read; none for a directory, or for an entry gone by then.
  std::optional<struct stat> status;

  std::string_view name() const {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? std::string_view(path)
                                                          : std::string_view(path).substr(slash + 1);
  }
};

struct WalkError {
  std::string path;     // the directory or ignore file concerned
  std::string message;  // "Permission denied", "line 3: `[a`: unclosed character class"
};

using WalkItem = std::expected<WalkEntry, WalkError>;

enum class WalkStep : std::uint8_t {
  go_on,
  skip_dir,  // for a directory: do not enter it
  stop,      // end the walk (the walk returns `stopped`)
};

// The sources of ignore rules, each on its own: the file finder's walk of
// hidden entries drops the .ignore and .gitignore files but keeps a
// repository's exclude file and the global one.
struct IgnoreSources {
  bool dot_ignore = true;   // .ignore files
  bool gitignore = true;    // .gitignore files
  bool git_exclude = true;  // a repository's info/exclude
  bool git_global = true;   // the global excludes file

  static constexpr IgnoreSources none() { return {false, false, false, false}; }
  bool any() const { return dot_ignore || gitignore || git_exclude || git_global; }
};

// Directories waiting for a thread of a parallel walk, at most. Past this
// many, a thread walks the next one it meets itself, depth first, so that a
// directory of millions of subdirectories is not queued whole.
inline constexpr std::size_t kMostWaitingDirectories = 4096;

// What a walk counts of its own work.
struct WalkCounts {
  // The most directories that waited at once for a thread of a parallel
  // walk: the roots, then never more than kMostWaitingDirectories.
  std::size_t most_waiting = 0;
};

struct WalkOptions {
  // 1 walks on the calling thread, in each directory's listing order; more
  // share the directories out and call the visitor from all of them at
  // once; 0 takes one thread per core (at most 16).
  unsigned threads = 1;
  // 1: a root and its entries. None: no limit.
  std::optional<std::size_t> max_depth;
  // Names beginning with "." (an allowing ignore rule or override still lets one through).
  bool skip_hidden = true;
  // Which ignore files count. While any is on, a ".git" entry is never
  // visited.
  IgnoreSources ignore;
  // The ignore files of the directories above each root, too.
  bool parent_ignore_files = true;
  // Apply the git files only inside a git repository (.ignore files always).
  bool require_git = false;
  bool follow_links = false;
  // Looks at each entry that is not a directory (lstat) while its directory
  // is open, by name within it: a walk whose visitor needs every file's
  // status costs one short lookup a file rather than one along its whole
  // path.
  bool look_at_entries = false;
  // Each directory's entries in byte order of their names, for output that
  // must not depend on the file system. Walks on one thread, and holds each
  // directory's whole listing while in it.
  bool sort = false;
  // Globs in gitignore syntax rooted at each root (GlobOverrides).
  std::shared_ptr<const GlobOverrides> overrides;
  // Where the global excludes file is looked up (HOME, XDG_CONFIG_HOME,
  // GIT_CONFIG_GLOBAL...).
  support::EnvLookup env = support::process_env;
  // Checked before each directory and each entry.
  support::CancelToken cancel;
  // Filled in, when given, as the walk ends.
  WalkCounts* counts = nullptr;
};

enum class WalkEnd : std::uint8_t { finished, stopped, cancelled };

// Called for every root, every entry that the rules let through (a
// directory before what it holds) and every error. With several threads it
// is called concurrently. The item may be moved from.
using WalkVisitor = std::function<WalkStep(WalkItem& item)>;

// A root itself is never left out by the hidden, ignore or override rules;
// a root that is not a directory is the walk's only entry for that root.
// Roots that are relative are taken from the working directory.
WalkEnd walk(const std::vector<std::string>& roots, const WalkOptions& options, const WalkVisitor& visit);

// The same with one visitor per walking thread, made by `make_visitor` on
// that thread before its first item: for visitors that keep state of their
// own (a buffer, a writer) and must not share it.
using WalkVisitorFactory = std::function<WalkVisitor()>;
WalkEnd walk(const std::vector<std::string>& roots, const WalkOptions& options, const WalkVisitorFactory& make_visitor);

// A root as the walk reports it and as the entries below it begin: made
// absolute from the working directory and lexically normal, without a
// trailing "/".
std::string walk_root_path(const std::string& root);

}  // namespace vesk::walk
