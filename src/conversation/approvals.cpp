/*
 * Turns each approval review into a request a front end answers, blocking the reviewing thread
 * meanwhile. review registers a one-shot reply sender under a fresh "perm-N" id in a mutex-guarded
 * map, then queues a Pending on the channel and waits on the matching receiver. answer and
 * withdraw_all take the sender out of the map before sending, so each id gets at most one reply,
 * and a cancel or a failed queue also removes it. approvals() builds a table with its channel, and
 * install registers it.
 */
#include "conversation/approvals.hpp"

#include <fmt/core.h>

namespace vesk::conversation {

namespace {

// AllowOnce carries the note on, AllowAlways drops it, and Deny uses the note as the reason, or
// "declined" without one.
plugin_api::ApprovalDecision decide(PermissionAnswer answer, std::optional<std::string> note) {
  switch (answer) {
    case PermissionAnswer::AllowOnce:
      return plugin_api::ApprovalDecision::allow(std::move(note));
    case PermissionAnswer::AllowAlways:
      return plugin_api::ApprovalDecision::allow_for_session();
    case PermissionAnswer::Deny:
      break;
  }
  return plugin_api::ApprovalDecision::deny(note ? std::move(*note) : std::string("declined"));
}

}  // namespace

std::optional<plugin_api::ApprovalDecision> Approvals::review(const plugin_api::ExtensionContext& ctx,
                                                              const plugin_api::ApprovalRequest& request) {
  // The atomic counter gives concurrent reviews distinct ids without taking the mutex. It only
  // grows, so a withdrawn id is never handed out again.
  PermissionId id{fmt::format("perm-{}", next_id_.fetch_add(1))};
  auto [reply_tx, reply_rx] = support::oneshot<Reply>();
  {
    std::lock_guard lock(mutex_);
    waiting_.emplace(id.value, std::move(reply_tx));
  }
  // The send fails when the receiver is gone. The entry is removed and the reviewer gives no
  // opinion rather than waiting forever.
  if (!pending_.send(Pending{id, request.call, request.reason})) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id.value);
    return std::nullopt;
  }
  // The turn's cancel also ends the wait: a cancel that came just before this
  // request was queued found nothing to withdraw.
  auto reply = reply_rx.recv_until(support::OneShotReceiver<Reply>::time_point::max(), ctx.cancel);
  // Any failed wait removes the entry so a later answer is ignored. A cancel counts as a denial,
  // while any other receive error gives no opinion.
  if (!reply) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id.value);
    if (reply.error() == support::RecvError::cancelled) return plugin_api::ApprovalDecision::deny("declined");
    return std::nullopt;
  }
  return decide(reply->first, std::move(reply->second));
}

void Approvals::answer(const PermissionId& id, PermissionAnswer answer, std::optional<std::string> note) {
  // The sender is moved out and erased under the lock, and the send happens after the lock is
  // released. Erasing it makes a second answer to the same id find nothing.
  std::optional<support::OneShotSender<Reply>> waiting;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id.value);
    if (it == waiting_.end()) return;
    waiting.emplace(std::move(it->second));
    waiting_.erase(it);
  }
  (void)waiting->send(Reply{answer, std::move(note)});
}

bool Approvals::waiting(const PermissionId& id) {
  std::lock_guard lock(mutex_);
  return waiting_.contains(id.value);
}

void Approvals::withdraw_all() {
  std::lock_guard lock(mutex_);
  // A denial without a note, which decide turns into "declined".
  for (auto& [id, waiting] : waiting_) (void)waiting.send(Reply{PermissionAnswer::Deny, std::nullopt});
  waiting_.clear();
}

ApprovalsPair approvals() {
  auto [tx, rx] = support::channel<Pending>();
  return ApprovalsPair{std::make_shared<Approvals>(std::move(tx)), std::move(rx)};
}

void install(plugin_api::ExtensionRegistryBuilder& registry, const std::shared_ptr<Approvals>& approvals) {
  registry.add_approval_reviewer(approvals);
}

}  // namespace vesk::conversation
