// Rolling a restore back: the work tree goes to the restore's undo snapshot,
// however far the restore got. Every file the restore could have touched is
// either as the restore found it (the undo snapshot), as it would leave it
// (the snapshot it put back), or cut short by a git of vesk's that was
// stopped while it wrote it; one that is none of these was changed by someone
// after the restore began, and a roll-back must not throw that work away.
// Everything here runs with the owner's mutex held.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "checkpoint/checked_update.hpp"
#include "checkpoint/restore_intent.hpp"
#include "checkpoint/staging.hpp"
#include "checkpoint/store_state.hpp"
#include "checkpoint/torn_files.hpp"

namespace vesk::checkpoint::detail {

namespace {

CheckpointError not_an_id(const std::string& id) {
  return CheckpointError{CheckpointError::Command{"read-tree", fmt::format("{} is not a commit id", id)}};
}

// The paths that are as neither the undo snapshot nor the restored one has
// them, in git's order.
std::expected<std::vector<std::string>, CheckpointError> in_neither_state(const State& state,
                                                                          const UnfinishedRestore& restore,
                                                                          const std::vector<std::string>& from_undo) {
  auto from_snapshot = differing_from(state, restore.snapshot);
  if (!from_snapshot) return std::unexpected(from_snapshot.error());
  const std::set<std::string> also(from_snapshot->begin(), from_snapshot->end());
  std::vector<std::string> both;
  std::ranges::copy_if(from_undo, std::back_inserter(both), [&](const std::string& path) { return also.contains(path); });
  return both;
}

// Past this many files one flush of the whole file system is quicker.
constexpr std::size_t kFilesSyncedOneByOne = 1000;

CheckpointError sync_error(const std::string& path, int err) {
  return CheckpointError::io(path, {err, std::generic_category()});
}

std::expected<void, CheckpointError> sync_file_system(const State& state) {
  const int fd = ::open(state.target.work_tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sync_error(state.target.work_tree, errno));
  const int synced = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(sync_error(state.target.work_tree, err));
  return {};
}

// fsync of `path` when it is there; a directory or link is reached through
// the directory above it.
std::expected<void, CheckpointError> sync_one(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0 && err != EINVAL) return std::unexpected(sync_error(path, err));
  return {};
}

}  // namespace

std::expected<void, CheckpointError> sync_work_tree(const State& state, const std::vector<std::string>& paths) {
  if (paths.size() > kFilesSyncedOneByOne) {
    if (auto synced = sync_file_system(state); !synced) return synced;
  } else {
    std::set<std::string> directories;
    for (const std::string& path : paths) {
      const std::string full = state.target.work_tree + "/" + path;
      if (auto synced = sync_one(full, 0); !synced) return synced;
      // Every directory up to the work tree: one made or emptied by the move
      // holds its entry in the one above.
      for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
           slash = path.rfind('/', slash - 1)) {
        directories.insert(state.target.work_tree + "/" + path.substr(0, slash));
      }
      directories.insert(state.target.work_tree);
    }
    for (const std::string& directory : directories) {
      if (auto synced = sync_one(directory, O_DIRECTORY); !synced) return synced;
    }
  }
  if (state.on_restore_step) state.on_restore_step("tree synced");
  return {};
}

std::expected<RolledBack, CheckpointError> roll_back(const State& state, const UnfinishedRestore& restore) {
  for (const std::string& id : {restore.snapshot, restore.undo}) {
    if (!is_object_id(id)) return std::unexpected(not_an_id(id));
  }
  // Held like the restore's own note, so a roll-back killed while its git
  // runs leaves the next opening waiting for that git too.
  std::shared_ptr<support::UniqueFd> held = state.restoring;
  if (!held) {
    auto taken = hold_restore_intent(state.target.git_dir, state.owner);
    if (!taken) return std::unexpected(taken.error());
    held = *taken;
  }
  // The index then holds the tree as it is, whatever part of the restore
  // (or of an earlier roll-back) was done, so files the restore made are in
  // it and go when the undo snapshot lacks them.
  if (auto staged = stage(state); !staged) return std::unexpected(staged.error());
  auto from_undo = differing_from(state, restore.undo);
  if (!from_undo) return std::unexpected(from_undo.error());
  if (from_undo->empty()) {
    settle(state);
    return RolledBack{};
  }
  RolledBack outcome;
  auto neither = in_neither_state(state, restore, *from_undo);
  if (!neither) return std::unexpected(neither.error());
  // A file vesk's own git left half written or removed goes back too.
  auto torn = torn_by_git(state, restore.undo, restore.snapshot, *neither);
  if (!torn) return std::unexpected(torn.error());
  const std::set<std::string> ours(torn->begin(), torn->end());
  std::ranges::copy_if(*neither, std::back_inserter(outcome.left_alone),
                       [&](const std::string& path) { return !ours.contains(path); });
  auto now = git(state, {"write-tree"});
  if (!now) return std::unexpected(now.error());
  std::string target = restore.undo;
  if (!outcome.left_alone.empty()) {
    auto tree = tree_keeping(state, restore.undo, ascii_trim(*now), outcome.left_alone);
    if (!tree) return std::unexpected(tree.error());
    target = *tree;
  }
  if (from_undo->size() > outcome.left_alone.size()) {
    auto moved = checked_update(state, ascii_trim(*now), target, held.get());
    if (!moved) return std::unexpected(moved.error());
    if (const auto kept = moved->all(); !kept.empty()) {
      outcome.left_alone.insert(outcome.left_alone.end(), kept.begin(), kept.end());
      std::ranges::sort(outcome.left_alone);
    }
    if (auto synced = sync_work_tree(state, *from_undo); !synced) return std::unexpected(synced.error());
  }
  settle(state);
  return outcome;
}

}  // namespace vesk::checkpoint::detail
