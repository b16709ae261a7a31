/*
 * Turns each WorkspaceError alternative into one line of text; std::visit needs a callable for
 * every alternative of value, so each one gets its own lambda here.
 */
#include "workspace/workspace_error.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"

namespace vesk::workspace {

std::string WorkspaceError::message() const {
  return std::visit(
      support::Overloaded{
          [](const OutsideRoot& e) { return fmt::format("{} is outside the workspace root {}", e.path, e.root); },
          [](const Read& e) { return fmt::format("{}: {}", e.path, e.source); },
          [](const Path& e) { return e.error.message(); },
          [](const TimedOut& e) { return fmt::format("command timed out after {}ms", e.millis); },
      },
      value);
}

}  // namespace vesk::workspace
