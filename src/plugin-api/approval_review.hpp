// Which reviewers hear about a tool call that needs approval, and asking them.
// The core decides the case once per request; the chosen reviewers are asked
// in registration order until one gives a verdict.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "plugin-api/registry.hpp"

namespace vesk::plugin_api {

enum class ReviewCase {
  NeedsPerson,     // the call needs a person's answer: reviewers that ask a person
  AutoPolicy,      // the approval policy is `auto`: reviewers that decide by themselves
  OutsideSandbox,  // a command outside the sandbox: reviewers that ask a person
  Ordinary,        // anything else that needs approval: reviewers that want requests
};

// The first case that applies, in the order of the enumeration.
ReviewCase review_case(bool needs_person, bool policy_is_auto, bool outside_sandbox);

std::vector<std::shared_ptr<ApprovalReviewContributor>> choose_reviewers(const ExtensionRegistry& registry,
                                                                         ReviewCase review);

// The first verdict of the chosen reviewers, asked one after another; nothing
// when all abstained or none was chosen (the call is then refused with
// nobody_to_ask_text).
std::optional<ApprovalDecision> ask_reviewers(const std::vector<std::shared_ptr<ApprovalReviewContributor>>& chosen,
                                              const ExtensionContext& ctx, const ApprovalRequest& request);

}  // namespace vesk::plugin_api
