/*
 * Raises a write's approval to NeedsPerson when any of its paths, resolved inside the workspace
 * root, lands in the outside-code set's current list; otherwise the approval comes back unchanged.
 */
#include "tools/outside_code_writes.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "tools/file_paths.hpp"

namespace vesk::tools {

tool::ApprovalRequirement guard_outside_code(tool::ApprovalRequirement approval, const sandbox::OutsideCodeSet* code,
                                             const paths::AbsPath& root, std::span<const std::string> paths) {
  // An approval that is already NeedsPerson cannot be raised, and with no set there is nothing to
  // check against.
  if (approval == tool::ApprovalRequirement::NeedsPerson || code == nullptr) return approval;
  const auto list = code->current();
  if (list->empty()) return approval;
  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(root.view(), ec);
  // The canonical root is used when it resolves; if canonicalising fails, the root as given is
  // used instead, so the check still runs.
  const std::vector<std::filesystem::path> roots = {ec ? std::filesystem::path(root.view()) : canonical_root};
  for (const std::string& path : paths) {
    auto target = files::resolve_in(root, path, true);
    if (target && sandbox::outside_code_covers(*list, target->view(), roots)) {
      return tool::ApprovalRequirement::NeedsPerson;
    }
  }
  return approval;
}

}  // namespace vesk::tools
