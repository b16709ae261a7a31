/*
 * Decides whether a tool call needs approval and which reviewers to ask. `approval_reason` first
 * lets the tool's approval requirement settle the question, then applies the policy, and finally
 * names the reason from the tool's kind. `review` turns the requirement and policy into a review
 * case and asks the reviewers chosen for that case. `ApprovalMemory` guards its set of
 * always-allowed tool names with a mutex.
 */
#include "core/approval.hpp"

#include "plugin-api/approval_review.hpp"

namespace vesk::core {

using config_types::ApprovalPolicy;
using tool::ApprovalRequirement;
using tool::ToolKind;

bool ApprovalMemory::is_always_allowed(std::string_view tool) const {
  std::lock_guard lock(mutex_);
  return tools_.find(tool) != tools_.end();
}

void ApprovalMemory::allow_always(std::string_view tool) {
  std::lock_guard lock(mutex_);
  tools_.emplace(tool);
}

std::optional<std::string> approval_reason(ApprovalPolicy policy, const tool::ToolCapabilities& caps) {
  // Never, OutsideSandbox and NeedsPerson are settled before the policy is looked at. AutoAllowed
  // is waived only under the auto policy, and ByPolicy always falls through.
  switch (caps.approval) {
    case ApprovalRequirement::Never:
      return std::nullopt;
    case ApprovalRequirement::OutsideSandbox:
      return "runs a command outside the sandbox";
    case ApprovalRequirement::NeedsPerson:
      return "needs a person's answer";
    case ApprovalRequirement::AutoAllowed:
      if (policy == ApprovalPolicy::auto_) return std::nullopt;
      break;
    case ApprovalRequirement::ByPolicy:
      break;
  }
  // The on_failure and never policies ask for nothing the requirement left open. For example, an
  // Edit tool under ByPolicy runs unasked with either of them.
  if (policy == ApprovalPolicy::on_failure || policy == ApprovalPolicy::never) return std::nullopt;
  if (policy == ApprovalPolicy::accept_edits && caps.kind == ToolKind::Edit) return std::nullopt;
  // The tool's own wording replaces the kind's reason only for kinds that would ask at all, so a
  // Read tool never asks because of it.
  if (!caps.asks_because.empty() && !tool::kind_reason(caps.kind).empty()) return std::string(caps.asks_because);
  switch (caps.kind) {
    case ToolKind::Edit:
      return "modifies files";
    case ToolKind::Execute:
      return "runs a command";
    case ToolKind::Network:
      return "reaches the network";
    default:
      return std::nullopt;
  }
}

std::optional<plugin_api::ApprovalDecision> review(const plugin_api::ExtensionRegistry& registry,
                                                   const plugin_api::ExtensionContext& ctx,
                                                   const plugin_api::ApprovalRequest& request,
                                                   ApprovalRequirement requirement, ApprovalPolicy policy) {
  // The case is built from three flags: a person must answer, the policy is auto, and the call
  // runs outside the sandbox.
  auto which = plugin_api::review_case(requirement == ApprovalRequirement::NeedsPerson,
                                       policy == ApprovalPolicy::auto_,
                                       requirement == ApprovalRequirement::OutsideSandbox);
  return plugin_api::ask_reviewers(plugin_api::choose_reviewers(registry, which), ctx, request);
}

}  // namespace vesk::core
