// The look at the work tree walks it once, before any git reads it, and
// lists what git would, so that a staging with nothing to take in starts no
// git at all; it reads the commit of each nested repository it safely can.
// It also looks for what would stop git: a FIFO, socket or device is not a
// file git can snapshot, and where git opens one to read it, it waits for a
// writer that may never come: the open does not return, and the staging
// with it. git opens the ignore and attribute files of every directory it
// walks, and the files that name a nested repository's commit; the walk
// reads no such file either.
#include "checkpoint/tree_look.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "checkpoint/nested_head.hpp"
#include "checkpoint/store_state.hpp"
#include "git/gitfile.hpp"
#include "support/entry_status.hpp"
#include "support/fd_io.hpp"
#include "support/hex.hpp"
#include "support/kernel_files.hpp"
#include "support/placeholder_mark.hpp"
#include "support/unique_fd.hpp"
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

// The entry git stages for a nested repository at `path` on `commit`.
IndexEntry gitlink_entry(std::string path, const std::string& commit) {
  IndexEntry entry;
  entry.path = std::move(path);
  entry.mode = 0160000;
  entry.id = support::hex::decode(commit).value();
  return entry;
}

// The directories the store's own exclude file keeps out (the store and
// vesk's own directories inside the work tree): one "/<dir>/" line each,
// glob characters escaped.
std::set<std::string> kept_out_directories(const State& state) {
  std::set<std::string> dirs;
  auto file = support::open_regular(AT_FDCWD, (state.target.git_dir + "/info/exclude").c_str(), true);
  if (!file) return dirs;
  auto text = support::read_to_end(file->get(), std::size_t{1} << 20);
  if (!text) return dirs;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.size() < 3 || line.front() != '/' || line.back() != '/') continue;
    line = line.substr(1, line.size() - 2);
    std::string dir;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      dir.push_back(line[i]);
    }
    dirs.insert(std::move(dir));
  }
  return dirs;
}

// Whether the regular file found as `st` at `path` is a placeholder: its
// mark is read from `st`, so only a marked file is opened.
bool placeholder_file(const std::string& path, const struct stat& st) {
  if (!support::has_placeholder_mark(st)) return false;
  return support::is_placeholder(path);
}

// The files of a large tree are held in blocks that are never moved: one
// vector of them all would be copied over and over as it grew, and each
// larger copy handed back to the kernel, while the tool call waits.
constexpr std::size_t kFilesABlock = 512;

// The walk of the look at the tree, with what it found: a part for each
// walking thread, which only that thread writes, and the first path that
// makes a snapshot impossible, which any of them may find.
class TreeWalk {
 public:
  explicit TreeWalk(const State& state)
      : root_(walk::walk_root_path(state.target.work_tree)),
        below_root_(root_ + "/"),
        kept_out_(kept_out_directories(state)),
        store_id_length_(state.plain_format ? 40 : 0) {}

  const std::string& root() const { return root_; }

  // The visitor of one walking thread, with a part of its own.
  walk::WalkVisitor visitor() {
    TreeLook* part = nullptr;
    {
      std::lock_guard guard(mutex_);
      part = &parts_.emplace_back();
    }
    return [this, part](walk::WalkItem& item) {
      if (!item || item->depth == 0) return walk::WalkStep::go_on;
      if (item->kind == walk::EntryKind::dir) return meet_directory(*part, *item);
      // Gone since it was listed: git will not find it either.
      if (!item->status) return walk::WalkStep::go_on;
      if (item->kind == walk::EntryKind::other) {
        meet_other(*part, *item);
      } else {
        meet_file(*part, *item);
      }
      return walk::WalkStep::go_on;
    };
  }

  // Once the walk has ended: the path that makes a snapshot impossible, if any.
  const std::optional<CheckpointError>& refusal() const { return refusal_; }

  // Once the walk has ended: the parts made one, each list in its order.
  TreeLook found() {
    TreeLook found;
    for (TreeLook& part : parts_) {
      const auto take = [](auto& into, auto& from) { std::ranges::move(from, std::back_inserter(into)); };
      take(found.left_out, part.left_out);
      take(found.files, part.files);
      take(found.nested, part.nested);
      take(found.without_commit, part.without_commit);
      take(found.other_kind, part.other_kind);
      take(found.gitlinks, part.gitlinks);
    }
    std::ranges::sort(found.left_out);
    std::ranges::sort(found.gitlinks, {}, &IndexEntry::path);
    std::ranges::sort(found.without_commit);
    std::ranges::sort(found.other_kind);
    return found;
  }

 private:
  std::string relative(const std::string& path) const {
    return path.size() > below_root_.size() && path.starts_with(below_root_) ? path.substr(below_root_.size()) : path;
  }

  void refuse(const std::string& path, mode_t mode) {
    std::lock_guard guard(mutex_);
    if (refusal_) return;
    refusal_ = CheckpointError{CheckpointError::Io{
        relative(path),
        fmt::format("{}, which git would wait on to read; no snapshot is taken while it is there", kind_of(mode))}};
  }

  // A directory is walked, unless the store keeps it out or it is a nested
  // repository, which git records by its commit: git reads what names that
  // commit and never walks its files.
  walk::WalkStep meet_directory(TreeLook& part, const walk::WalkEntry& entry) {
    std::string name = relative(entry.path);
    if (kept_out_.contains(name)) return walk::WalkStep::skip_dir;
    auto git_dir = nested_git_dir(entry.path);
    if (!git_dir) return walk::WalkStep::go_on;
    if (auto special = special_in_git_dir(*git_dir, true)) refuse(special->first, special->second);
    NestedHead head = read_nested_head(*git_dir, store_id_length_);
    switch (head.kind) {
      case NestedHead::Kind::no_commit:
        part.without_commit.push_back(std::move(name));
        break;
      case NestedHead::Kind::other_kind:
        part.other_kind.push_back(std::move(name));
        break;
      case NestedHead::Kind::commit:
        part.gitlinks.push_back(gitlink_entry(std::move(name), head.commit));
        break;
      case NestedHead::Kind::left_to_git:
        part.nested.push_back(std::move(name));
        break;
    }
    return walk::WalkStep::skip_dir;
  }

  // A special file is left out, unless git would open it to read its rules.
  void meet_other(TreeLook& part, const walk::WalkEntry& entry) {
    const struct stat& st = *entry.status;
    if (!is_special(st.st_mode)) return;
    const std::string_view name = entry.name();
    if (name == ".gitignore" || name == ".gitattributes") {
      refuse(entry.path, st.st_mode);
    } else {
      part.left_out.push_back(relative(entry.path));
    }
  }

  // A file or link is listed, unless it is a placeholder.
  void meet_file(TreeLook& part, const walk::WalkEntry& entry) {
    const struct stat& st = *entry.status;
    if (S_ISREG(st.st_mode) && placeholder_file(entry.path, st)) {
      part.left_out.push_back(relative(entry.path));
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      if (part.files.empty() || part.files.back().size() == kFilesABlock) {
        part.files.emplace_back().reserve(kFilesABlock);
      }
      part.files.back().push_back(ListedFile{relative(entry.path), st});
    }
  }

  const std::string root_;
  const std::string below_root_;
  // The directories the store's own exclude file keeps out.
  const std::set<std::string> kept_out_;
  // The length of the store's object names, where the look may judge it.
  const std::size_t store_id_length_;
  std::mutex mutex_;
  std::list<TreeLook> parts_;  // never moved: each thread holds its own
  std::optional<CheckpointError> refusal_;
};

// The walk as git's staging walks the tree.
walk::WalkOptions look_options(const State& state) {
  walk::WalkOptions options;
  // The tool call waits for this walk, and a look at each file is a system
  // call that the page cache answers: more threads end it sooner.
  options.threads = 4;
  options.skip_hidden = false;
  // The rules git reads for the store too: .gitignore files and the global
  // excludes file. The work tree's own repository's exclude file is not the
  // store's; a directory only it keeps out is walked, as git walks it. The
  // store's own exclude file names directories only, skipped where met.
  options.ignore =
      walk::IgnoreSources{.dot_ignore = false, .gitignore = true, .git_exclude = false, .git_global = true};
  options.parent_ignore_files = false;
  options.look_at_entries = true;
  options.cancel = state.target.cancel;
  return options;
}

}  // namespace

std::expected<TreeLook, CheckpointError> look_at_tree(const State& state) {
  // A work tree that is gone must not read as one that is empty.
  struct stat top {};
  if (::stat(state.target.work_tree.c_str(), &top) != 0) {
    return std::unexpected(CheckpointError::io(state.target.work_tree, {errno, std::generic_category()}));
  }
  TreeWalk tree(state);
  const auto end = walk::walk({tree.root()}, look_options(state), [&tree] { return tree.visitor(); });
  if (end == walk::WalkEnd::cancelled) {
    return std::unexpected(CheckpointError{CheckpointError::Command{"add", "cancelled"}});
  }
  if (tree.refusal()) return std::unexpected(*tree.refusal());
  return tree.found();
}

}  // namespace vesk::checkpoint::detail
