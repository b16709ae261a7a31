// The guardian's exchange with its model: the prompt it sends for one
// approval request, and the reading of the model's one-line verdict.
#pragma once

#include <string>
#include <string_view>

#include "plugin-api/approval.hpp"

namespace vesk::guardian {

inline constexpr std::string_view kDeniedWithoutReason = "the guardian reviewer denied this call";
inline constexpr std::string_view kUnreadableVerdict = "the guardian reviewer's reply did not parse as a verdict";

// The prompt for `request`; a bash_unsandboxed call also gets the escape note
// with the evidence of the latest sandboxed bash call.
std::string review_prompt(const plugin_api::ApprovalRequest& request);

// "ALLOW", "ALLOW: note", "DENY", "DENY: reason" (case-sensitive, after
// trimming); anything else denies as unreadable.
plugin_api::ApprovalDecision parse_verdict(std::string_view reply);

}  // namespace vesk::guardian
