// Going back in a session: the files changed since a user turn's snapshot, and
// the rewind to before a user message, of the work tree, the conversation or
// both.
#include <algorithm>

#include "core/session.hpp"

namespace vesk::core {

namespace {

bool restores_files(protocol::RewindScope scope) { return scope != protocol::RewindScope::conversation; }
bool cuts_conversation(protocol::RewindScope scope) { return scope != protocol::RewindScope::files; }

}  // namespace

std::expected<std::vector<std::string>, CoreError> Session::changed_since_turn(std::uint64_t user_turn) {
  auto snapshot = snapshots_.find(user_turn);
  if (snapshot == snapshots_.end()) return std::vector<std::string>{};
  auto* store = checkpoints();
  if (!store) return std::vector<std::string>{};
  auto changed = store->changed_since(snapshot->second);
  if (!changed) return std::unexpected(CoreError(std::move(changed.error())));
  return std::move(*changed);
}

std::expected<std::optional<RewindResult>, CoreError> Session::rewind_to_user_turn(std::uint64_t user_turn,
                                                                                  protocol::RewindScope scope) {
  // Found through the same numbering rewind_points shows, so the number a
  // person picked there selects that very message even after compaction.
  const auto numbered = numbered_user_messages();
  const auto target = std::ranges::find(numbered, user_turn, &NumberedUserMessage::user_turn);
  if (target == numbered.end()) return std::nullopt;
  const std::size_t position = target->position;
  RewindResult result{history_[position].text(), {}, 0};

  // Files first: when they cannot be put back the conversation stays whole,
  // so the person can retry without having lost it.
  std::optional<std::string> undo;
  if (restores_files(scope)) {
    auto snapshot = snapshots_.find(user_turn);
    auto* store = snapshot != snapshots_.end() ? checkpoints() : nullptr;
    if (store) {
      auto restored = store->restore(snapshot->second);
      if (!restored) return std::unexpected(CoreError(std::move(restored.error())));
      result.restored_files = std::move(restored->changed);
      undo = std::move(restored->undo);
    }
  }

  std::optional<std::vector<protocol::Message>> remaining;
  std::optional<std::uint64_t> next_user_turn;
  if (cuts_conversation(scope)) {
    result.removed_messages = history_.size() - position;
    const auto cut = history_.begin() + static_cast<std::ptrdiff_t>(position);
    history_ = provider_api::MessageList::List(history_.begin(), cut);
    snapshots_.erase(snapshots_.lower_bound(user_turn), snapshots_.end());
    // The next user message takes the number of the one cut away, so its
    // snapshot lands under the number rewind_points will show for it.
    user_messages_ = user_turn;
    remaining = history_.list();
    next_user_turn = user_messages_;
  }

  auto logged = log(protocol::events::Rewound{scope, std::move(remaining), result.prompt, result.removed_messages,
                                               result.restored_files, std::move(undo), next_user_turn});
  if (!logged) return std::unexpected(std::move(logged.error()));
  return result;
}

}  // namespace vesk::core
