/*
 * Maps tool kinds and approval requirements to the reason an approval prompt shows, and checks a
 * session's tool list for an id. Kinds and requirements that do not ask by themselves give an
 * empty view.
 */
#include "tool/types.hpp"

#include <algorithm>

namespace vesk::tool {

std::string_view kind_reason(ToolKind kind) noexcept {
  switch (kind) {
    case ToolKind::Edit:
      return "modifies files";
    case ToolKind::Execute:
      return "runs a command";
    case ToolKind::Network:
      return "reaches the network";
    case ToolKind::Read:
    case ToolKind::Search:
    case ToolKind::Other:
      break;
  }
  // Reached by Read, Search and Other, which give no reason of their own.
  return {};
}

std::string_view requirement_reason(ApprovalRequirement requirement) noexcept {
  switch (requirement) {
    case ApprovalRequirement::OutsideSandbox:
      return "runs a command outside the sandbox";
    case ApprovalRequirement::NeedsPerson:
      return "needs a person's answer";
    case ApprovalRequirement::ByPolicy:
    case ApprovalRequirement::Never:
    case ApprovalRequirement::AutoAllowed:
      break;
  }
  return {};
}

bool ListToolsContext::has(std::string_view id) const noexcept {
  // Linear search comparing each std::string id with the view; the list is small and held by
  // value.
  return std::find(tools.begin(), tools.end(), id) != tools.end();
}

}  // namespace vesk::tool
