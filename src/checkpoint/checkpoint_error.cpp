#include "checkpoint/checkpoint_error.hpp"

#include <ostream>

#include "support/overloaded.hpp"

namespace vesk::checkpoint {

std::string CheckpointError::message() const {
  return std::visit(
      support::Overloaded{
          [](const NoGit&) { return std::string("git is not installed, so vesk cannot snapshot the working tree"); },
          // The guard stops counting as soon as the limit is passed, so the
          // figure it holds says little of the tree: the limit is what is known.
          [](const TooLarge& e) {
            return fmt::format(
                "more than {} MB of files would go into every snapshot; raise [checkpoints] max_tree_mb, or add "
                "what does not belong in a snapshot to .gitignore",
                e.limit);
          },
          [](const Command& e) { return fmt::format("git {} failed: {}", e.command, e.message); },
          [](const Io& e) { return fmt::format("{}: {}", e.path, e.source); },
      },
      value);
}

std::ostream& operator<<(std::ostream& os, const CheckpointError& error) {
  return os << error.message();
}

}  // namespace vesk::checkpoint
