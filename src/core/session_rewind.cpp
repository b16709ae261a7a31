// Going back in a session: the files changed since a user turn's snapshot, and
// the rewind to before a user message, of the work tree, the conversation or
// both.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/rollout.hpp"
#include "core/session.hpp"
#include "support/logging.hpp"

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
  checkpoint::Checkpoints* restoring = nullptr;
  if (restores_files(scope)) {
    auto snapshot = snapshots_.find(user_turn);
    auto* store = snapshot != snapshots_.end() ? checkpoints() : nullptr;
    if (store) {
      auto restored = store->restore(snapshot->second);
      if (!restored) return std::unexpected(CoreError(std::move(restored.error())));
      result.restored_files = std::move(restored->changed);
      undo = std::move(restored->undo);
      if (undo) restoring = store;
    }
  }

  std::optional<std::vector<protocol::Message>> remaining;
  std::optional<std::uint64_t> next_user_turn;
  if (cuts_conversation(scope)) {
    result.removed_messages = history_.size() - position;
    remaining.emplace(history_.list().begin(), history_.list().begin() + static_cast<std::ptrdiff_t>(position));
    // The next user message takes the number of the one cut away, so its
    // snapshot lands under the number rewind_points will show for it.
    next_user_turn = user_turn;
  }

  // The files changed are settled only once the record is down: a process
  // killed before that leaves them for the next opening to put back, and a
  // record that cannot be written puts them back now.
  auto logged = log(protocol::events::Rewound{scope, remaining, result.prompt, result.removed_messages,
                                               result.restored_files, undo, next_user_turn});
  if (!logged) {
    if (restoring) {
      if (auto back = restoring->roll_back(checkpoint::UnfinishedRestore{snapshots_.at(user_turn).commit, *undo});
          !back) {
        support::logging::logger("vesk_core::session")
            ->warn("could not put the files back after the rewind could not be recorded error={}",
                   back.error().message());
      }
    }
    return std::unexpected(std::move(logged.error()));
  }
  if (restoring) restoring->settle_restore();

  if (remaining) {
    history_ = provider_api::MessageList::List(std::move(*remaining));
    snapshots_.erase(snapshots_.lower_bound(user_turn), snapshots_.end());
    user_messages_ = user_turn;
  }
  return result;
}

void Session::finish_unfinished_rewind(checkpoint::Checkpoints& store) {
  auto logger = support::logging::logger("vesk_core::session");
  auto unfinished = store.unfinished_restore();
  if (!unfinished) {
    logger->warn("could not look for a rewind left unfinished error={}", unfinished.error().message());
    return;
  }
  if (!*unfinished) return;
  auto recorded = rewind_recorded(**unfinished);
  if (!recorded) {
    logger->warn("a rewind was left unfinished and its record cannot be read; its files stay as they are error={}",
                 recorded.error());
    return;
  }
  if (*recorded) {
    store.settle_restore();
    return;
  }
  // Killed between putting files back and recording it: the conversation
  // still has the turns, so the files go back to how they were with them.
  if (auto back = store.roll_back(**unfinished); !back) {
    logger->warn("could not put back the files of a rewind left unfinished error={}", back.error().message());
    return;
  }
  logger->info("put the files back as they were before a rewind that was not recorded undo={}", (*unfinished)->undo);
}

std::expected<bool, std::string> Session::rewind_recorded(const checkpoint::UnfinishedRestore& restore) const {
  if (!rollout_path_) return std::unexpected(std::string("the transcript is not a file"));
  const std::string_view kinds[] = {"rewound"};
  auto records = read_log_kinds_from(*rollout_path_, 0, kinds);
  if (!records) return std::unexpected(records.error().message());
  return std::ranges::any_of(*records, [&](const protocol::SessionEventEnvelope& record) {
    const auto* rewound = std::get_if<protocol::events::Rewound>(&record.event);
    return rewound && rewound->undo == restore.undo;
  });
}

}  // namespace vesk::core
