// Checkpoints: one session's handle on its project's snapshot store, a
// private git repository `checkpoints.git` shared by the project's sessions,
// each with its own index file and ref namespace. The session opens it on
// first need, warms it, snapshots the working tree once per user turn; the
// editor server lists the changes since a snapshot and restores one.
// Every operation blocks until git is done: call them off any event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_error.hpp"
#include "paths/abs_path.hpp"
#include "support/cancel_token.hpp"

namespace vesk::checkpoint {

// The `checkpoints` settings as the session passes them on. `enabled` is the
// session's to read: with it false no store is opened at all.
struct CheckpointSettings {
  bool enabled = true;
  std::uint32_t keep_days = 14;
  std::uint32_t max_tree_mb = 2048;
  // For each git command; a command still running then is stopped and fails.
  std::chrono::milliseconds git_time_limit = std::chrono::minutes(10);
  // Once cancelled, every git command of the handle stops (a running one is
  // terminated) and fails: for a session that ends before it needed the
  // store it was opening or warming.
  support::CancelToken cancel{};
  // Told "undo taken" once a restore has its undo snapshot, "tree synced"
  // once a restore's or roll-back's files are on disk and "note removed" once
  // its note is gone: a test sees their order, which a power cut depends on,
  // and can change files in between.
  std::function<void(std::string_view step)> on_restore_step{};
  // Told what the person should know of a snapshot that was still taken: the
  // nested repositories it leaves out (without a commit, or with commits
  // named otherwise than the store names its own), each once a handle. The
  // log names them at debug level only: this is where the person hears of
  // them. Called on the staging's thread.
  std::function<void(std::string text)> tell_person{};
};

// One snapshot as the session keeps it: the commit id as git printed it.
struct Snapshot {
  std::string commit;
  bool operator==(const Snapshot&) const = default;
};

// What taking a snapshot gives: its commit id, or none when git printed no
// tree or commit id.
using Taken = std::expected<std::optional<std::string>, CheckpointError>;

struct Restored {
  // Paths relative to the work tree that differed from the snapshot just
  // before the restore, in git's order, as raw bytes.
  std::vector<std::string> changed;
  // The "before restore" snapshot; none when nothing had changed.
  std::optional<std::string> undo;
  // The paths that differed and were left as they are, not put back, each
  // list sorted: files someone changed after the undo snapshot was taken;
  std::vector<std::string> left_alone;
  // paths where a file would go over one that no snapshot holds (a file the
  // ignore rules keep out, or a directory holding one);
  std::vector<std::string> ignored_in_the_way;
  // and files the move could not put back (one in a directory closed to
  // writing, on a read-only mount), still as they were.
  std::vector<std::string> not_put_back;
};

// A restore that changed the work tree and was not settled yet: the snapshot
// it put back and the undo snapshot of the tree as it was before.
struct UnfinishedRestore {
  std::string snapshot;
  std::string undo;
  bool operator==(const UnfinishedRestore&) const = default;
};

// How a roll-back ended: every file is as it was before the restore but
// these, which were neither as the restore found them nor as it left them
// (someone changed them since), or where a file would go over one that no
// snapshot holds, so they were left as they are.
struct RolledBack {
  std::vector<std::string> left_alone;  // raw bytes, relative to the work tree
  bool operator==(const RolledBack&) const = default;
};

class Checkpoints {
 public:
  // Opens the store at `git_dir` for `owner` (made ref-safe), creating it when
  // it does not exist yet: with an exclude line for each of the store and the
  // `keep_out_paths` that lie inside `work_tree`, and refused (and removed
  // again) when the tree would put more than max_tree_mb into a snapshot.
  // Reopening starts this owner's index from the newest one of the store and
  // prunes old snapshots of idle owners beside this owner's first steps.
  static std::expected<Checkpoints, CheckpointError> open(
      const paths::AbsPath& git_dir, const std::vector<paths::AbsPath>& keep_out_paths,
      std::string_view owner, const paths::AbsPath& work_tree, const CheckpointSettings& settings);

  const std::string& git_dir() const;
  const std::string& work_tree() const;
  const std::string& index() const;
  const std::string& owner() const;

  // One git command against this store, this owner's index and the work tree.
  // Standard output as lossy UTF-8, untrimmed; empty when `input` is given
  // and `want_output` is false (stdout then goes to the null device).
  std::expected<std::string, CheckpointError> run(const std::vector<std::string>& args,
                                                  std::optional<std::string_view> input = {},
                                                  bool want_output = true) const;

  // Brings this owner's index in line with the work tree.
  std::expected<void, CheckpointError> stage() const;
  // Staging ahead of the first snapshot, so that snapshot is quick.
  std::expected<void, CheckpointError> warm() const;
  // Records the work tree as a parentless commit under this owner's refs and
  // returns its id; none when git printed no tree or commit id. `stop` ends
  // it early, its git included (it writes only the store and this owner's
  // index): for a snapshot nobody waits for any more.
  Taken take(std::string_view message, const support::CancelToken& stop = {}) const;
  // Paths (raw bytes, relative to the work tree) that differ from `snapshot`.
  std::expected<std::vector<std::string>, CheckpointError> changed_since(
      const Snapshot& snapshot) const;
  // For snapshots in the order they were taken, whether the files changed
  // after each: its tree differs from the next one's or, for the last, from
  // the work tree now. A snapshot the store cannot read counts as changed.
  std::expected<std::vector<bool>, CheckpointError> changed_after(const std::vector<Snapshot>& in_order) const;
  // Puts the work tree back to `snapshot` after an undo snapshot of it as it is,
  // and returns once the files are on disk. Only files that differ are
  // written; a file changed after the undo snapshot, and an ignored one (which
  // no snapshot holds) in the way of a file, are left as they are, and a file
  // that could not be put back is named as such. A restore
  // that changed files stays unfinished, noted in the store, until
  // settle_restore: a process killed before it has recorded the restore
  // leaves it for the next opening of this owner to roll back. A restore that
  // fails is rolled back here and then; when that fails too, the note stays
  // and restore_unsettled() says so.
  std::expected<Restored, CheckpointError> restore(const Snapshot& snapshot) const;
  // Whether the last restore of this handle failed and could not be rolled
  // back either: its files are in neither state and its note stays.
  bool restore_unsettled() const;
  // The caller has recorded the last restore, or chose to keep the files as
  // they are: it is no longer unfinished.
  void settle_restore() const;
  // Whether a process of `owner` left a restore unfinished in the store at
  // `git_dir`: one look at a file, to know whether the store must be opened
  // before the session goes on.
  static bool has_unfinished_restore(const paths::AbsPath& git_dir, std::string_view owner);
  // Drops the note of `owner`'s unfinished restore without opening the store
  // or touching a file: the person chose to keep the files as they are.
  static void forget_unfinished_restore(const paths::AbsPath& git_dir, std::string_view owner);
  // The restore that a process of this owner left unfinished, once no git it
  // started still changes the tree; none when there is none.
  std::expected<std::optional<UnfinishedRestore>, CheckpointError> unfinished_restore() const;
  // Puts the work tree back as it was before `restore` (its undo snapshot),
  // however far that restore got, and settles it. A file that is neither as
  // the restore found it nor as it would leave it, nor left half written or
  // removed by the restore's own git, was changed by someone since the
  // restore began: it is left as it is and named.
  std::expected<RolledBack, CheckpointError> roll_back(const UnfinishedRestore& restore) const;

  // Deletes snapshot refs older than `keep_days` of owners that are neither
  // live nor recently active, and index files of owners with nothing kept.
  // Runs as part of open; exposed for maintenance and measurement.
  std::expected<void, CheckpointError> prune(std::uint32_t keep_days) const;
  // Reopening starts that pass beside this owner's first steps instead of
  // before them; this waits until it is over.
  void wait_for_pruning() const;

  struct State;

 private:
  explicit Checkpoints(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  // Rolls back the restore whose git failed with `failed`; the error to give.
  CheckpointError put_back_after(const CheckpointError& failed, const UnfinishedRestore& restore) const;

  std::shared_ptr<const State> state_;
};

}  // namespace vesk::checkpoint
