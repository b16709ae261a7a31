// Approvals: the approval reviewer that puts a tool call to whichever front
// end holds the conversation. Each review becomes a pending request with its
// own id ("perm-1", "perm-2", … per table), queued for the publisher, and
// waits until the front end answers or the request is withdrawn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "conversation/conversation.hpp"
#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "support/channel.hpp"
#include "support/one_shot.hpp"

namespace vesk::conversation {

// One permission request as queued for the front end. The request's evidence
// is not passed on.
struct Pending {
  PermissionId id;
  protocol::ToolCall call;
  std::string reason;
};

class Approvals final : public plugin_api::ApprovalReviewContributor {
 public:
  explicit Approvals(support::Sender<Pending> pending) : pending_(std::move(pending)) {}

  // Waits, without a time limit, for the answer to a fresh request. No opinion
  // when nobody receives pending requests any more.
  std::optional<plugin_api::ApprovalDecision> review(const plugin_api::ExtensionContext& ctx,
                                                     const plugin_api::ApprovalRequest& request) override;

  // Hands the answer to the review waiting under `id`; an unknown, answered
  // or withdrawn id is ignored.
  void answer(const PermissionId& id, PermissionAnswer answer, std::optional<std::string> note);
  // Ends every waiting review as a denial ("declined").
  void withdraw_all();
  // Whether the review under `id` still waits for an answer.
  bool waiting(const PermissionId& id);

 private:
  using Reply = std::pair<PermissionAnswer, std::optional<std::string>>;

  support::Sender<Pending> pending_;
  std::mutex mutex_;
  std::unordered_map<std::string, support::OneShotSender<Reply>> waiting_;
  std::atomic<std::uint64_t> next_id_{1};
};

// A fresh table and the receiver of its pending requests.
struct ApprovalsPair {
  std::shared_ptr<Approvals> approvals;
  support::Receiver<Pending> pending;
};
ApprovalsPair approvals();

// Makes the table one of the session's approval reviewers, after those added before.
void install(plugin_api::ExtensionRegistryBuilder& registry, const std::shared_ptr<Approvals>& approvals);

}  // namespace vesk::conversation
