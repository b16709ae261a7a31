#include "workspace/workspace_error.hpp"

#include <fmt/format.h>

namespace vesk::workspace {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string WorkspaceError::message() const {
  return std::visit(
      Overloaded{
          [](const OutsideRoot& e) { return fmt::format("{} is outside the workspace root {}", e.path, e.root); },
          [](const Read& e) { return fmt::format("{}: {}", e.path, e.source); },
          [](const Path& e) { return e.error.message(); },
          [](const TimedOut& e) { return fmt::format("command timed out after {}ms", e.millis); },
      },
      value);
}

}  // namespace vesk::workspace
