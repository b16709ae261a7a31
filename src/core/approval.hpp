// Approval of tool calls: the session's memory of tools allowed for the rest
// of the session, the reason a call needs approval under a policy, and the
// walk over the registry's reviewers. The dispatcher (dispatch.hpp) uses them
// for every call; the guardian reads approval_reason too.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config-types/vocabulary.hpp"
#include "plugin-api/approval.hpp"
#include "plugin-api/context.hpp"
#include "plugin-api/registry.hpp"
#include "tool/types.hpp"

namespace vesk::core {

class ApprovalMemory {
 public:
  bool is_always_allowed(std::string_view tool) const;
  void allow_always(std::string_view tool);

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> tools_;
};

// "runs a command outside the sandbox", "needs a person's answer", "modifies
// files", "runs a command", "reaches the network" (or the tool's own words
// for its kind, `asks_because`), or none.
std::optional<std::string> approval_reason(config_types::ApprovalPolicy policy, const tool::ToolCapabilities& caps);

// The first decision of the reviewers that fit the requirement and policy,
// asked in registry order; none when nobody decided.
std::optional<plugin_api::ApprovalDecision> review(const plugin_api::ExtensionRegistry& registry,
                                                   const plugin_api::ExtensionContext& ctx,
                                                   const plugin_api::ApprovalRequest& request,
                                                   tool::ApprovalRequirement requirement,
                                                   config_types::ApprovalPolicy policy);

}  // namespace vesk::core
