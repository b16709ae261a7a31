// The project's instruction files (AGENTS.md, else CLAUDE.md) in each
// directory from the workspace root down to the working directory, and the
// environment text of the system prompt. The turn code calls both every time
// it assembles the system prompt (a new session begins the first environment
// text early, see early_environment.hpp).
#pragma once

#include <expected>
#include <filesystem>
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
// exists but cannot be read (or is not UTF-8) fails the whole discovery. A
// file that resolves outside the project (a link to the person's private
// key) is not read: the directory's next name is tried.
std::expected<std::vector<InstructionFile>, WorkspaceError> discover_instructions(const paths::AbsPath& root,
                                                                                  const paths::AbsPath& cwd);

struct LeftOutInstructions {
  paths::AbsPath path;
  std::filesystem::path leads_to;  // empty when where it leads cannot be told
  bool operator==(const LeftOutInstructions&) const = default;
};

// The files discover_instructions leaves out because they lead outside the
// project, for a notice to the person. Files that cannot be read are the
// discovery's to report.
std::vector<LeftOutInstructions> instructions_leading_outside(const paths::AbsPath& root, const paths::AbsPath& cwd);

// "Environment:" and the lines for the workspace root, the working directory,
// the platform and, in a git work tree, the branch and changed paths.
std::string environment_fragment(const paths::AbsPath& root, const paths::AbsPath& cwd);

}  // namespace vesk::workspace
