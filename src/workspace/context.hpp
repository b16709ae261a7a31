// The project's instruction files (AGENTS.md, else CLAUDE.md) in each
// directory from the workspace root down to the working directory, and the
// environment text of the system prompt. The turn code calls both every time
// it assembles the system prompt (a new session begins the first environment
// text early, see early_environment.hpp).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "paths/abs_path.hpp"
#include "workspace/workspace_error.hpp"

namespace vesk::workspace {

struct InstructionFile {
  paths::AbsPath path;
  std::string text;  // the whole file, unchanged
  bool operator==(const InstructionFile&) const = default;
};

// Top-most directory first, at most one file per directory. A file that
// exists but cannot be read (or is not UTF-8) fails the whole discovery.
std::expected<std::vector<InstructionFile>, WorkspaceError> discover_instructions(const paths::AbsPath& root,
                                                                                  const paths::AbsPath& cwd);

// "Environment:" and the lines for the workspace root, the working directory,
// the platform and, in a git work tree, the branch and changed paths.
std::string environment_fragment(const paths::AbsPath& root, const paths::AbsPath& cwd);

}  // namespace vesk::workspace
