// Writes into code that a program vesk runs outside the sandbox loads: a
// trusted MCP server's script and what it imports, a hook's helpers. A
// confined command sees that code read-only; the file tools may change it,
// but only once a person has said yes, whatever the approval policy, so a
// trusted program never runs changed without the person seeing it first.
#pragma once

#include <span>
#include <string>

#include "paths/abs_path.hpp"
#include "sandbox/outside_code.hpp"
#include "tool/types.hpp"

namespace vesk::tools {

// `approval` (what the write needs otherwise), raised to NeedsPerson when
// any of `paths` (as the model gave them, relative to `root`) lands in code
// of `code`. No set, or an empty one, leaves it as it is.
tool::ApprovalRequirement guard_outside_code(tool::ApprovalRequirement approval, const sandbox::OutsideCodeSet* code,
                                             const paths::AbsPath& root, std::span<const std::string> paths);

}  // namespace vesk::tools
