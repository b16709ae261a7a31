// The shared, immutable state behind every copy of a Checkpoints handle and
// the steps of opening, snapshotting and pruning that run with the owner's
// mutex already held. Internal to the component.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoints.hpp"
#include "checkpoint/git_runner.hpp"
#include "checkpoint/index_file.hpp"
#include "checkpoint/owner_lock.hpp"
#include "support/unique_fd.hpp"

namespace vesk::checkpoint {

struct Checkpoints::State {
  detail::GitTarget target;  // git_dir, work_tree, index, time limit
  std::string owner;
  // Held by every operation of this owner in this process: opening, warming
  // and snapshotting all rewrite the one index file, and two gits at once on
  // it make the second fail on index.lock.
  std::shared_ptr<std::mutex> owner_mutex;
  std::unique_ptr<detail::LiveMarker> live;
  // Objects named by SHA-1 and loose refs: a snapshot's commit and ref are
  // then written here rather than by git.
  bool plain_format = false;
  // The pruning pass of a reopening, which runs beside the owner's first
  // steps: it touches other owners' files and refs only, and never the index.
  // Waited for when the last copy of the handle goes.
  std::shared_future<void> pruning;
  // The locked note of this owner's restore under way, from the moment it is
  // written until the restore is settled or rolled back.
  mutable std::shared_ptr<support::UniqueFd> restoring;
  // The last restore failed and could not be rolled back: its note stays.
  mutable std::optional<UnfinishedRestore> unsettled;
  std::function<void(std::string_view)> on_restore_step;
  std::function<void(std::string)> tell_person;
  // The nested repositories without a commit named so far: each is named
  // once, however many snapshots leave it out.
  mutable std::set<std::string> told_without_commit;
  // The same for nested repositories whose commits are of another kind.
  mutable std::set<std::string> told_other_kind;
  // The nested repositories whose commits the last staging read itself: they
  // stay out of the index, so that no later `git add` asks them whether
  // their files changed, and every tree written of the index holds them as
  // if it did, until the snapshot is recorded (when the index lets go of its
  // own nested repositories too).
  mutable std::vector<detail::IndexEntry> gitlinks_beside_index;
  // The owner's index as last read, kept until the file changes.
  mutable detail::IndexFileCache index_cache;
  // The most that the files of one snapshot may hold together, in MiB.
  std::uint32_t max_tree_mb = 2048;
};

namespace detail {

using State = Checkpoints::State;

std::expected<std::string, CheckpointError> git(const State& state,
                                                std::vector<std::string> args,
                                                std::optional<std::string_view> input = {},
                                                bool want_output = true);
// The same, with `held` passed to git as an extra descriptor: the lock on it
// then lasts as long as git runs, even past this process.
std::expected<std::string, CheckpointError> git_holding(const State& state, std::vector<std::string> args,
                                                        const support::UniqueFd& held);

// Starts the owner's index as a copy of the store's most recently written
// one, so its first staging only rehashes what changed since. Never fails.
void seed_index(const State& state);
// Takes the nested repositories out of the owner's index, so that staging
// records each afresh from its HEAD and runs no git inside any of them.
std::expected<void, CheckpointError> forget_nested_repositories(const State& state);
// Puts the nested repositories kept beside the owner's index into it, for a
// git that reads the index as a snapshot's tree. Nothing runs inside them.
std::expected<void, CheckpointError> give_gitlinks_to_index(const State& state);
Taken take(const State& state, std::string_view message);
// The part of take after staging: the tree, commit and ref of the index as it is.
Taken record(const State& state, std::string_view message);
// The tree of the owner's index as it is, written into the store.
std::expected<std::string, CheckpointError> index_tree(const State& state);
// The snapshot of `tree`: its commit and ref; none when `tree` or the commit
// id came back empty.
Taken record_tree(const State& state, const std::string& tree, std::string_view message);
std::expected<std::vector<std::string>, CheckpointError> changed_since(const State& state,
                                                                       const Snapshot& snapshot);
// Forgets the owner's restore under way: its note and the lock on it.
void settle(const State& state);
// Puts the work tree back to `restore`'s undo snapshot, whatever part of the
// restore was done, syncs it and settles it. Files in neither the snapshot's
// state nor the undo's, and not left torn by vesk's own git, are someone's
// later work and are left as they are.
std::expected<RolledBack, CheckpointError> roll_back(const State& state, const UnfinishedRestore& restore);
// fsync of each of `paths` (relative to the work tree) and of the directories
// holding them, or one syncfs of the work tree's file system when they are
// many: what git wrote there outlives a power cut before anything says it is
// done.
std::expected<void, CheckpointError> sync_work_tree(const State& state, const std::vector<std::string>& paths);
// Paths (raw bytes) that differ between the owner's index and `commit`.
std::expected<std::vector<std::string>, CheckpointError> differing_from(const State& state,
                                                                        const std::string& commit);
std::expected<void, CheckpointError> prune(const State& state, std::uint32_t keep_days);
// Reads every object of `snapshot` in full: a restore must not start on a
// snapshot it cannot finish, since it deletes files before it writes others.
std::expected<void, CheckpointError> check_readable(const State& state, const Snapshot& snapshot);
// Fails when an object of `ids` (one id a line) is missing from the store or
// cannot be read whole.
std::expected<void, CheckpointError> check_objects_whole(const State& state, const std::string& ids);

// Modification-time activity of `owner`'s index file against `cutoff`.
bool recently_active(const State& state, const std::string& owner, std::uint64_t cutoff);
// Removes index files (and liveness markers) of idle owners outside `kept`.
void drop_stale_indexes(const State& state, const std::set<std::string>& kept);

// Whether a directory entry names an owner's index: "index.<x>", valid UTF-8,
// and not a lock file of git's (index.<x>.lock) that a running git holds.
std::optional<std::string_view> index_owner(std::string_view file_name);

std::string ascii_trim(std::string_view text);
// Hex of a plausible length: what a note or a transcript may name to git.
bool is_object_id(std::string_view text);

}  // namespace detail

}  // namespace vesk::checkpoint
