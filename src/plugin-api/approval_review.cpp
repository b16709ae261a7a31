/*
 * Routes an approval request in three steps. review_case reduces three flags to one case with a
 * fixed precedence. choose_reviewers then keeps the registry's reviewers suited to that case, in
 * registration order, and ask_reviewers asks them one by one until one gives a verdict.
 */
#include "plugin-api/approval_review.hpp"

namespace vesk::plugin_api {

ReviewCase review_case(bool needs_person, bool policy_is_auto, bool outside_sandbox) {
  // needs_person is checked first, so a call that needs a person never reaches automatic
  // reviewers, even under the auto policy.
  if (needs_person) return ReviewCase::NeedsPerson;
  if (policy_is_auto) return ReviewCase::AutoPolicy;
  if (outside_sandbox) return ReviewCase::OutsideSandbox;
  return ReviewCase::Ordinary;
}

std::vector<std::shared_ptr<ApprovalReviewContributor>> choose_reviewers(const ExtensionRegistry& registry,
                                                                         ReviewCase review) {
  std::vector<std::shared_ptr<ApprovalReviewContributor>> chosen;
  // Each registry entry is tested on its own, so a reviewer registered twice is chosen, and asked,
  // twice.
  for (const auto& reviewer : registry.approval_reviewers()) {
    bool asked = false;
    switch (review) {
      case ReviewCase::NeedsPerson:
      case ReviewCase::OutsideSandbox:
        asked = !reviewer->automatic();
        break;
      case ReviewCase::AutoPolicy:
        asked = reviewer->automatic();
        break;
      case ReviewCase::Ordinary:
        asked = reviewer->on_request();
        break;
    }
    if (asked) chosen.push_back(reviewer);
  }
  return chosen;
}

std::optional<ApprovalDecision> ask_reviewers(const std::vector<std::shared_ptr<ApprovalReviewContributor>>& chosen,
                                              const ExtensionContext& ctx, const ApprovalRequest& request) {
  for (const auto& reviewer : chosen) {
    // The first verdict is returned at once, so the reviewers after it are never called.
    if (auto decision = reviewer->review(ctx, request)) return decision;
  }
  return std::nullopt;
}

}  // namespace vesk::plugin_api
