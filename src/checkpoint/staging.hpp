// Staging: brings the owner's index in line with the work tree, before a
// snapshot records it or a query compares it. One look at the tree decides
// what git must stage: nothing when nothing changed, else only the paths
// that did, or git's own walk of the whole tree; the files' sizes are added
// up against the limit before git reads any of them. Each runs with the
// owner's mutex held by the caller. Internal to the component.
#pragma once

#include <cstddef>
#include <expected>

#include "checkpoint/checkpoint_error.hpp"
#include "checkpoint/checkpoints.hpp"

namespace vesk::checkpoint::detail {

// Brings the owner's index in line with the work tree, once the tree is
// known to fit within the size limit.
std::expected<void, CheckpointError> stage(const Checkpoints::State& state);

// Adds up the sizes of the files that staging would take in (what git lists
// as tracked or not ignored), and fails as soon as they pass the limit:
// before git reads, hashes or stores any of them. How many of them the index
// does not hold yet.
std::expected<std::size_t, CheckpointError> check_tree_size(const Checkpoints::State& state);

// Drops a damaged index of the owner's and starts it again as a new session's
// would start: from the store's newest index, or from nothing.
void start_index_again(const Checkpoints::State& state);

}  // namespace vesk::checkpoint::detail
