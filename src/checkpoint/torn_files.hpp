// Telling the files vesk's own git left torn, when it was stopped while it
// moved the work tree, from the files someone changed: a roll-back puts the
// first back and leaves the others as they are. Internal to the component;
// it runs with the owner's mutex held.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_error.hpp"
#include "checkpoint/checkpoints.hpp"

namespace vesk::checkpoint::detail {

// Of `paths`, each as neither `one` nor `other` has it, those a git of vesk's
// left torn while it moved the tree between them: gone, or holding the first
// bytes only of what one of the two has there. Nothing anyone wrote is lost by
// putting those back.
std::expected<std::vector<std::string>, CheckpointError> torn_by_git(const Checkpoints::State& state,
                                                                     const std::string& one, const std::string& other,
                                                                     const std::vector<std::string>& paths);

}  // namespace vesk::checkpoint::detail
