/*
 * Builds the environment block of the system prompt: root, working directory and platform always,
 * then branch and change lines only when vcs_status finds a work tree.
 */
#include <fmt/format.h>

#include "workspace/context.hpp"
#include "workspace/vcs.hpp"

namespace vesk::workspace {

std::string environment_fragment(const paths::AbsPath& root, const paths::AbsPath& cwd) {
  std::string text = "Environment:";
  text += fmt::format("\n  workspace root: {}", root.view());
  text += fmt::format("\n  cwd: {}", cwd.view());
  text += "\n  platform: linux";
  auto status = vcs_status(root);
  if (!status) return text;
  if (status->branch) text += fmt::format("\n  git branch: {}", *status->branch);
  if (status->changes.empty()) {
    text += "\n  git status: clean";
    return text;
  }
  text += fmt::format("\n  git status: {} change(s)", status->changes.size());
  for (const std::string& change : status->changes) text += fmt::format("\n    {}", change);
  // more counts the lines vcs_status did not keep: 45 changes give 40 listed lines and "... and 5
  // more".
  if (status->more > 0) text += fmt::format("\n    ... and {} more", status->more);
  return text;
}

}  // namespace vesk::workspace
