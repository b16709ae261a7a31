// The public face of the handle: each operation holds the owner's mutex for
// its whole run, so the steps of one operation never interleave with another
// operation of the same owner in this process.
#include "checkpoint/checkpoints.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <utility>

#include "checkpoint/checked_update.hpp"
#include "checkpoint/log.hpp"
#include "checkpoint/owner.hpp"
#include "checkpoint/restore_intent.hpp"
#include "checkpoint/staging.hpp"
#include "checkpoint/store_state.hpp"
#include "support/utf8.hpp"

namespace vesk::checkpoint {

const std::string& Checkpoints::git_dir() const { return state_->target.git_dir; }
const std::string& Checkpoints::work_tree() const { return state_->target.work_tree; }
const std::string& Checkpoints::index() const { return state_->target.index; }
const std::string& Checkpoints::owner() const { return state_->owner; }

std::expected<std::string, CheckpointError> Checkpoints::run(const std::vector<std::string>& args,
                                                             std::optional<std::string_view> input,
                                                             bool want_output) const {
  std::lock_guard guard(*state_->owner_mutex);
  auto out = detail::git(*state_, args, input, want_output);
  if (!out) return std::unexpected(out.error());
  return support::utf8::decode_lossy(*out);
}

std::expected<void, CheckpointError> Checkpoints::stage() const {
  std::lock_guard guard(*state_->owner_mutex);
  return detail::stage(*state_);
}

std::expected<void, CheckpointError> Checkpoints::warm() const { return stage(); }

Taken Checkpoints::take(std::string_view message, const support::CancelToken& stop) const {
  std::lock_guard guard(*state_->owner_mutex);
  const detail::StopAlso stops(state_->target, stop);
  return detail::take(*state_, message);
}

std::expected<std::vector<std::string>, CheckpointError> Checkpoints::changed_since(
    const Snapshot& snapshot) const {
  std::lock_guard guard(*state_->owner_mutex);
  return detail::changed_since(*state_, snapshot);
}

std::expected<Restored, CheckpointError> Checkpoints::restore(const Snapshot& snapshot) const {
  std::lock_guard guard(*state_->owner_mutex);
  // Its note would be written over, and with it the way back.
  if (state_->unsettled) {
    return std::unexpected(CheckpointError{CheckpointError::Command{
        "read-tree", "the files of an earlier restore are in neither state; settle that one first"}});
  }
  if (!detail::is_object_id(snapshot.commit)) {
    return std::unexpected(
        CheckpointError{CheckpointError::Command{"diff", fmt::format("{} is not a commit id", snapshot.commit)}});
  }
  // Staging here leaves the index as the undo snapshot records it, with the
  // files' stat data.
  if (auto staged = detail::stage(*state_); !staged) return std::unexpected(staged.error());
  // Without the undo snapshot the restore would throw the present files away
  // for good.
  const CheckpointError no_undo{
      CheckpointError::Command{"commit-tree", "gave no commit id for the undo snapshot, so nothing was restored"}};
  auto tree = detail::index_tree(*state_);
  if (!tree) return std::unexpected(tree.error());
  if (tree->empty()) return std::unexpected(no_undo);
  // Two trees are compared only where their subtrees differ.
  auto differences = detail::tree_differences(*state_, *tree, snapshot.commit);
  if (!differences) {
    // A snapshot the store does not hold fails as the comparison with it.
    CheckpointError error = differences.error();
    if (auto* command = std::get_if<CheckpointError::Command>(&error.value)) command->command = "diff";
    return std::unexpected(std::move(error));
  }
  if (differences->empty()) return Restored{};
  auto undo = detail::record_tree(*state_, *tree, "before restore");
  if (!undo) return std::unexpected(undo.error());
  if (!*undo) return std::unexpected(no_undo);
  std::vector<std::string> changed;
  for (const detail::TreeDifference& d : *differences) changed.push_back(d.path);
  if (auto readable = detail::check_writable_blobs(*state_, *differences); !readable) {
    return std::unexpected(readable.error());
  }
  if (state_->on_restore_step) state_->on_restore_step("undo taken");
  const UnfinishedRestore restore{snapshot.commit, **undo};
  // An earlier restore of this handle that was never settled is replaced.
  state_->restoring.reset();
  auto note = detail::write_restore_intent(state_->target.git_dir, state_->owner, restore);
  if (!note) return std::unexpected(note.error());
  state_->restoring = *note;
  auto moved = detail::checked_update(*state_, **undo, snapshot.commit, note->get(), &*differences);
  // Before anyone records the restore: a power cut must not keep the record
  // and lose the files it speaks of.
  if (moved) {
    if (auto synced = detail::sync_work_tree(*state_, changed); !synced) moved = std::unexpected(synced.error());
  }
  if (!moved) return std::unexpected(put_back_after(moved.error(), restore));
  const auto kept = moved->all();
  std::erase_if(changed, [&](const std::string& path) { return std::ranges::binary_search(kept, path); });
  return Restored{std::move(changed), std::move(*undo), std::move(moved->changed), std::move(moved->ignored_in_the_way),
                  std::move(moved->not_moved)};
}

// A restore that failed part way, here and now: every file goes back, one its
// git left torn included, but for those someone changed meanwhile. The note
// is settled only once they are all back; otherwise it stays for the session
// to ask the person, and for the next opening.
CheckpointError Checkpoints::put_back_after(const CheckpointError& failed, const UnfinishedRestore& restore) const {
  const auto* command = std::get_if<CheckpointError::Command>(&failed.value);
  const std::string name = command ? command->command : "read-tree";
  const std::string why = command ? command->message : failed.message();
  auto back = detail::roll_back(*state_, restore);
  if (back && back->left_alone.empty()) {
    return CheckpointError{CheckpointError::Command{name, why + " — every file is back as it was"}};
  }
  if (back) {
    std::string named;
    for (const auto& path : back->left_alone) named += (named.empty() ? "" : ", ") + path;
    return CheckpointError{CheckpointError::Command{
        name,
        fmt::format("{} — every file is back as it was but {}, changed meanwhile and left as it is", why, named)}};
  }
  state_->unsettled = restore;
  detail::log_warning("could not put the work tree back after a failed restore", back.error().message());
  return CheckpointError{CheckpointError::Command{
      name, fmt::format("{} — and putting the files back failed too ({}), so they are in neither state", why,
                        back.error().message())}};
}

bool Checkpoints::restore_unsettled() const {
  std::lock_guard guard(*state_->owner_mutex);
  return state_->unsettled.has_value();
}

void Checkpoints::settle_restore() const {
  std::lock_guard guard(*state_->owner_mutex);
  detail::settle(*state_);
}

bool Checkpoints::has_unfinished_restore(const paths::AbsPath& git_dir, std::string_view owner) {
  return detail::restore_intent_exists(git_dir.normalized().str(), ref_safe(owner));
}

void Checkpoints::forget_unfinished_restore(const paths::AbsPath& git_dir, std::string_view owner) {
  detail::remove_restore_intent(git_dir.normalized().str(), ref_safe(owner));
}

std::expected<std::optional<UnfinishedRestore>, CheckpointError> Checkpoints::unfinished_restore() const {
  std::lock_guard guard(*state_->owner_mutex);
  // This process's own restore, not settled yet, is not one left behind,
  // unless it could be neither finished nor rolled back.
  if (state_->unsettled) return state_->unsettled;
  if (state_->restoring) return std::nullopt;
  return detail::read_restore_intent(state_->target.git_dir, state_->owner, state_->target.time_limit);
}

std::expected<RolledBack, CheckpointError> Checkpoints::roll_back(const UnfinishedRestore& restore) const {
  std::lock_guard guard(*state_->owner_mutex);
  return detail::roll_back(*state_, restore);
}

std::expected<void, CheckpointError> Checkpoints::prune(std::uint32_t keep_days) const {
  wait_for_pruning();
  std::lock_guard guard(*state_->owner_mutex);
  return detail::prune(*state_, keep_days);
}

void Checkpoints::wait_for_pruning() const {
  if (state_->pruning.valid()) state_->pruning.wait();
}

}  // namespace vesk::checkpoint
