// WorkspaceError: why the workspace context (instruction files, git status)
// could not be gathered. The core wraps it in its own error and shows
// message() unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "paths/path_error.hpp"

namespace vesk::workspace {

enum class WorkspaceErrorKind { OutsideRoot, Read, Path, TimedOut };

struct WorkspaceError {
  struct OutsideRoot {
    std::string path;
    std::string root;
    bool operator==(const OutsideRoot&) const = default;
  };
  struct Read {
    std::string path;
    std::string source;  // the OS error's text
    std::error_code code{};
    bool operator==(const Read&) const = default;
  };
  struct Path {
    paths::PathError error;
    bool operator==(const Path&) const = default;
  };
  struct TimedOut {
    std::uint64_t millis = 0;
    bool operator==(const TimedOut&) const = default;
  };

  // Alternatives in the order of WorkspaceErrorKind.
  std::variant<OutsideRoot, Read, Path, TimedOut> value;

  WorkspaceErrorKind kind() const { return static_cast<WorkspaceErrorKind>(value.index()); }
  // "{path} is outside the workspace root {root}", "{path}: {source}", the
  // path error's text, "command timed out after {}ms".
  std::string message() const;

  bool operator==(const WorkspaceError&) const = default;
};

}  // namespace vesk::workspace
