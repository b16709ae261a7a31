// Moving the work tree from one tree to another without losing anyone's work:
// only the paths the two trees differ in are touched, and a file that is no
// longer as the first tree has it (someone changed it meanwhile) is left as it
// is. Internal to the component; all of it runs with the owner's mutex held.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_error.hpp"
#include "checkpoint/checkpoints.hpp"
#include "support/unique_fd.hpp"

namespace vesk::checkpoint::detail {

// A path two trees differ in, with its object id in each (none where that
// tree lacks it).
struct TreeDifference {
  std::string path;
  std::optional<std::string> from;
  std::optional<std::string> to;
  // The octal mode on each side, "000000" where that tree lacks the path.
  std::string from_mode;
  std::string to_mode;
  // A nested repository's commit on that side, which the store does not hold.
  bool from_gitlink = false;
  bool to_gitlink = false;
};

std::expected<std::vector<TreeDifference>, CheckpointError> tree_differences(const Checkpoints::State& state,
                                                                             const std::string& from,
                                                                             const std::string& to);

// Reads in full every blob a move to `to` writes: the move must not start
// when it cannot finish, since it deletes files before it writes others.
std::expected<void, CheckpointError> check_writable_blobs(const Checkpoints::State& state,
                                                          const std::vector<TreeDifference>& differences);

// What a checked move left as it was, each path under the reason it stayed.
struct LeftAsItWas {
  // Files someone changed after the `from` tree was taken, or made where it
  // has none.
  std::vector<std::string> changed;
  // Paths where a file would go over an ignored file, or a directory holding
  // one, which no snapshot holds.
  std::vector<std::string> ignored_in_the_way;
  // Paths git moved without failing that are still not as `to` has them: a
  // file it could not remove (git only warns of that), one it could not write.
  std::vector<std::string> not_moved;

  // All of them, sorted.
  std::vector<std::string> all() const;
};

// Moves the work tree from `from`, which the owner's index holds, to `to`,
// with `held` (when given) passed to git. Only the paths the two trees differ
// in are looked at, and git refuses to touch a file that is no longer as
// `from` has it; such files, files made meanwhile where `to` has one, and a
// path where `to` has a file but the work tree has an ignored file (there or
// where a directory must go above it) or a directory holding one, which git
// would remove without a word, are kept as they are and named, and the rest
// is moved. What git was to move is then looked at again, and what is not as
// `to` has it is named too. The owner's index then holds what was moved (to
// be read again at the next staging). `differences` between the two trees,
// when the caller has them already, spare a look.
std::expected<LeftAsItWas, CheckpointError> checked_update(const Checkpoints::State& state, const std::string& from,
                                                           const std::string& to, const support::UniqueFd* held,
                                                           const std::vector<TreeDifference>* differences = nullptr);

// The tree `base` with the `kept` paths as the tree `other` has them (gone
// where it lacks them).
std::expected<std::string, CheckpointError> tree_keeping(const Checkpoints::State& state, const std::string& base,
                                                         const std::string& other,
                                                         const std::vector<std::string>& kept);

// Whether the work tree has an entry of any kind at `path` (a link is not
// followed).
bool exists_in(const Checkpoints::State& state, const std::string& path);

}  // namespace vesk::checkpoint::detail
