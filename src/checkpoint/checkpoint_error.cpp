#include "checkpoint/checkpoint_error.hpp"

#include <ostream>

#include "support/overloaded.hpp"

namespace vesk::checkpoint {

std::string CheckpointError::message() const {
  return std::visit(
      support::Overloaded{
          [](const NoGit&) {
            return std::string("git is not installed, so vesk cannot snapshot the working tree");
          },
          [](const TooLarge& e) {
            return fmt::format(
                "{} MB of files would go into every snapshot, over the {} MB limit; raise "
                "checkpoints.max-tree-mb, or add what does not belong in a snapshot to .gitignore",
                e.megabytes, e.limit);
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
