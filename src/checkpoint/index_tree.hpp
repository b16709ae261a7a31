// The tree of an index written straight into the store, as `git write-tree`
// writes it, instead of by a git process: a snapshot's tree is written while
// the tool call runs, and a process started then can still be running when
// the model has answered, holding up the session's end. Only for stores in
// git's plain format; anything only git knows how to write goes to git.
// Internal to the component.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_error.hpp"
#include "checkpoint/index_file.hpp"

namespace vesk::checkpoint::detail {

// Writes the trees of `entries` (an index's, in its order) into the object
// directory of `git_dir` and gives the name of the top one. None, with
// nothing written, when the entries are not what `git add` leaves (a
// conflict, an entry added with intent only, an unknown mode, a name git would
// not take, or entries out of order), or when an object they name other than
// a nested repository's commit is not among the store's loose objects: git
// then writes the tree, or says which object is missing.
std::expected<std::optional<std::string>, CheckpointError> write_index_tree(const std::string& git_dir,
                                                                            const std::vector<IndexEntry>& entries);

}  // namespace vesk::checkpoint::detail
