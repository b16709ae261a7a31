// The note a restore leaves in the store while it changes the work tree:
// <git_dir>/restoring/<owner>, naming the snapshot being put back and the undo
// snapshot of the tree as it was. It is written before git touches a file and
// removed once the caller has recorded the restore (or it was rolled back), so
// a process killed in between leaves it for the next opening of that owner.
//
// The restoring process holds an exclusive flock on it and hands the locked
// file to the git that changes the tree: a git that outlives a killed vesk
// keeps the lock until it ends, and whoever finds the note waits for the lock
// before touching the tree. Internal to the component.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "checkpoint/checkpoint_error.hpp"
#include "checkpoint/checkpoints.hpp"
#include "support/unique_fd.hpp"

namespace vesk::checkpoint::detail {

// Writes the note for `restore` and returns the locked file; the lock lasts
// as long as that descriptor (or a copy a child holds) stays open.
std::expected<std::shared_ptr<support::UniqueFd>, CheckpointError> write_restore_intent(
    const std::string& git_dir, const std::string& owner, const UnfinishedRestore& restore);

// The note of `owner`, once no process or git holds its lock any more
// (waiting up to `patience`); none when there is no note, or when its writer
// died before finishing it (git had not started then).
std::expected<std::optional<UnfinishedRestore>, CheckpointError> read_restore_intent(
    const std::string& git_dir, const std::string& owner, std::chrono::milliseconds patience);

// The note of `owner` locked for a roll-back, which hands it to its git as
// the restore did; none when there is no note.
std::expected<std::shared_ptr<support::UniqueFd>, CheckpointError> hold_restore_intent(const std::string& git_dir,
                                                                                      const std::string& owner);

bool restore_intent_exists(const std::string& git_dir, const std::string& owner);

// Removes the note of `owner`, and the indexes its restore's gits work on
// beside it (with their locks), which a process killed while one of them
// ran leaves behind.
void remove_restore_intent(const std::string& git_dir, const std::string& owner);

// The index a restore of `owner` moves the work tree on, beside the note: no
// pruning pass takes it for an owner's index.
std::string move_index_path(const std::string& git_dir, const std::string& owner);
// The index a restore of `owner` assembles a tree in, beside the note.
std::string scratch_index_path(const std::string& git_dir, const std::string& owner);

}  // namespace vesk::checkpoint::detail
