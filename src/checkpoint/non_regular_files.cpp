// A FIFO, socket or device in the work tree is not a file git can snapshot,
// and where git opens one to read it, it waits for a writer that may never
// come: the open does not return, and the staging with it. git opens the
// ignore and attribute files of every directory it walks, and the files that
// name a nested repository's commit. Those paths are looked at before any
// git reads the tree, with a walk that reads no such file either.
#include "checkpoint/non_regular_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "checkpoint/store_state.hpp"
#include "git/gitfile.hpp"
#include "support/entry_status.hpp"
#include "walk/dir_walk.hpp"

namespace vesk::checkpoint::detail {

namespace {

bool is_special(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// The special file at `path` (links followed, as git follows them there).
std::optional<mode_t> special_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !is_special(st.st_mode)) return std::nullopt;
  return st.st_mode;
}

// The files of the git directory `git_dir` that git reads to learn a nested
// repository's commit: its HEAD, configuration, packed refs and loose refs,
// and the same of a common directory it names.
std::optional<std::pair<std::string, mode_t>> special_in_git_dir(const std::string& git_dir, bool follow_common) {
  for (std::string_view name : {"HEAD", "config", "commondir", "packed-refs", "config.worktree"}) {
    const std::string path = git_dir + "/" + std::string(name);
    if (auto mode = special_at(path)) return std::pair{path, *mode};
  }
  std::optional<std::pair<std::string, mode_t>> found;
  walk::WalkOptions options;
  options.skip_hidden = false;
  options.ignore = walk::IgnoreSources::none();
  options.parent_ignore_files = false;
  walk::walk({git_dir + "/refs"}, options, [&](walk::WalkItem& item) {
    if (!item || item->kind != walk::EntryKind::other) return walk::WalkStep::go_on;
    const auto st = support::entry_status(item->path);
    if (!st || !is_special(st->st_mode)) return walk::WalkStep::go_on;
    found = std::pair{item->path, st->st_mode};
    return walk::WalkStep::stop;
  });
  if (found || !follow_common) return found;
  const auto common = git::read_commondir(git_dir);
  if (!common) return std::nullopt;
  return special_in_git_dir(*common, false);
}

// The git directory of a nested repository at `dir`: its `.git` directory,
// or the one its `.git` file names. None when `dir` is not one (git walks
// into it as an ordinary directory then).
std::optional<std::string> nested_git_dir(const std::string& dir) {
  const std::string dot_git = dir + "/.git";
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  // git reads only a regular `.git` file; any other it passes over.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return git::read_gitfile(dir);
}

}  // namespace

std::expected<SpecialFiles, CheckpointError> look_for_special_files(const State& state) {
  const std::string root = walk::walk_root_path(state.target.work_tree);
  std::mutex found_mutex;
  SpecialFiles found;
  std::optional<CheckpointError> blocking;
  const auto relative = [&](const std::string& path) {
    return path.size() > root.size() && path.starts_with(root + "/") ? path.substr(root.size() + 1) : path;
  };
  const auto refuse = [&](const std::string& path, mode_t mode) {
    std::lock_guard guard(found_mutex);
    if (blocking) return;
    blocking = CheckpointError{CheckpointError::Io{
        relative(path),
        fmt::format("{}, which git would wait on to read; no snapshot is taken while it is there", kind_of(mode))}};
  };

  walk::WalkOptions options;
  options.threads = 2;
  options.skip_hidden = false;
  // The rules git reads for the store too: .gitignore files and the global
  // excludes file. The work tree's own repository's exclude file is not the
  // store's; a directory only it keeps out is walked, as git walks it.
  options.ignore =
      walk::IgnoreSources{.dot_ignore = false, .gitignore = true, .git_exclude = false, .git_global = true};
  options.parent_ignore_files = false;
  options.cancel = state.target.cancel;
  const auto end = walk::walk({root}, options, [&](walk::WalkItem& item) {
    if (!item) return walk::WalkStep::go_on;
    const walk::WalkEntry& entry = *item;
    if (entry.kind == walk::EntryKind::dir) {
      if (entry.depth == 0) return walk::WalkStep::go_on;
      // A nested repository is recorded by its commit: git reads what names
      // it and never walks its files.
      auto git_dir = nested_git_dir(entry.path);
      if (!git_dir) return walk::WalkStep::go_on;
      if (auto special = special_in_git_dir(*git_dir, true)) refuse(special->first, special->second);
      return walk::WalkStep::skip_dir;
    }
    if (entry.kind != walk::EntryKind::other) return walk::WalkStep::go_on;
    const auto st = support::entry_status(entry.path);
    if (!st || !is_special(st->st_mode)) return walk::WalkStep::go_on;
    const std::string_view name = entry.name();
    if (name == ".gitignore" || name == ".gitattributes") {
      refuse(entry.path, st->st_mode);
    } else {
      std::lock_guard guard(found_mutex);
      found.left_out.push_back(relative(entry.path));
    }
    return walk::WalkStep::go_on;
  });
  if (end == walk::WalkEnd::cancelled) {
    return std::unexpected(CheckpointError{CheckpointError::Command{"add", "cancelled"}});
  }
  if (blocking) return std::unexpected(*blocking);
  std::ranges::sort(found.left_out);
  return found;
}

}  // namespace vesk::checkpoint::detail
