// Going back in a session: the files changed since a user turn's snapshot, and
// the rewind to before a user message, of the work tree, the conversation or
// both.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log_targets.hpp"
#include "core/rollout.hpp"
#include "core/session.hpp"
#include "support/logging.hpp"

namespace vesk::core {

namespace {

bool restores_files(protocol::RewindScope scope) { return scope != protocol::RewindScope::conversation; }
bool cuts_conversation(protocol::RewindScope scope) { return scope != protocol::RewindScope::files; }

// The one logger of rewinds and their settling.
std::shared_ptr<spdlog::logger> rewind_log() { return support::logging::logger(log_target::kSession); }

}  // namespace

std::expected<checkpoint::Checkpoints*, CoreError> Session::usable_checkpoints() {
  auto* store = checkpoints();
  if (store) return store;
  // A store that would not open is not one with nothing in it: the snapshot
  // is there, it cannot be read.
  if (const auto* failed = std::get_if<Failed>(&checkpoints_)) return std::unexpected(CoreError(failed->error));
  return nullptr;
}

CoreError Session::unsettled_error() const {
  return CoreError::unsettled(fmt::format(
      "the files of a rewind are in neither state ({}), so nothing was sent; `vesk resume {}` tries again to put "
      "them back as they were before the rewind, and offers the choice to keep them as they are if it cannot",
      unsettled_rewind_.value_or(""), id_.to_string()));
}

std::expected<std::vector<std::string>, CoreError> Session::changed_since_turn(std::uint64_t user_turn) {
  auto snapshot = snapshots_.find(user_turn);
  if (snapshot == snapshots_.end()) return std::vector<std::string>{};
  auto store = usable_checkpoints();
  if (!store) return std::unexpected(std::move(store.error()));
  if (!*store) return std::vector<std::string>{};
  auto changed = (*store)->changed_since(snapshot->second);
  if (!changed) return std::unexpected(CoreError(std::move(changed.error())));
  return std::move(*changed);
}

std::expected<std::optional<RewindResult>, CoreError> Session::rewind_to_user_turn(std::uint64_t user_turn,
                                                                                  protocol::RewindScope scope) {
  if (unsettled_rewind_) return std::unexpected(unsettled_error());
  // Found through the same numbering rewind_points shows, so the number a
  // person picked there selects that very message even after compaction.
  const auto numbered = numbered_user_messages();
  const auto target = std::ranges::find(numbered, user_turn, &NumberedUserMessage::user_turn);
  if (target == numbered.end()) return std::nullopt;
  const auto position = static_cast<std::ptrdiff_t>(target->position);
  RewindResult result{history_[target->position].text(), {}, 0};

  // Files first: when they cannot be put back the conversation stays whole,
  // so the person can retry without having lost it.
  std::optional<RestoredFiles> restored;
  if (restores_files(scope)) {
    auto files = restore_files(user_turn, result);
    if (!files) return std::unexpected(std::move(files.error()));
    restored = std::move(*files);
  }

  protocol::events::Rewound record{scope, std::nullopt, result.prompt, 0, result.restored_files, std::nullopt, {}};
  if (restored) record.undo = restored->restore.undo;
  if (cuts_conversation(scope)) {
    result.removed_messages = history_.size() - target->position;
    record.removed_messages = result.removed_messages;
    record.history.emplace(history_.list().begin(), history_.list().begin() + position);
    // The next user message takes the number of the one cut away, so its
    // snapshot lands under the number rewind_points will show for it.
    record.next_user_turn = user_turn;
  }
  auto remaining = record.history;
  if (auto recorded = record_rewind(std::move(record), restored); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  if (remaining) cut_history(user_turn, std::move(*remaining));
  return result;
}

std::expected<std::optional<Session::RestoredFiles>, CoreError> Session::restore_files(std::uint64_t user_turn,
                                                                                       RewindResult& result) {
  auto snapshot = snapshots_.find(user_turn);
  if (snapshot == snapshots_.end()) return std::nullopt;
  auto store = usable_checkpoints();
  if (!store) return std::unexpected(std::move(store.error()));
  if (!*store) return std::nullopt;
  auto restored = (*store)->restore(snapshot->second);
  if (!restored) {
    if ((*store)->restore_unsettled()) unsettled_rewind_ = restored.error().message();
    return std::unexpected(CoreError(std::move(restored.error())));
  }
  result.restored_files = std::move(restored->changed);
  result.left_alone = std::move(restored->left_alone);
  result.ignored_in_the_way = std::move(restored->ignored_in_the_way);
  result.not_put_back = std::move(restored->not_put_back);
  if (!result.left_alone.empty() || !result.ignored_in_the_way.empty()) {
    rewind_log()->info("left files as they are changed_meanwhile={} ignored_in_the_way={}", result.left_alone.size(),
                       result.ignored_in_the_way.size());
  }
  if (!result.not_put_back.empty()) {
    rewind_log()->warn("could not put back files count={}", result.not_put_back.size());
  }
  // No undo snapshot: nothing was changed, so nothing waits to be settled.
  if (!restored->undo) return std::nullopt;
  return RestoredFiles{*store, checkpoint::UnfinishedRestore{snapshot->second.commit, std::move(*restored->undo)}};
}

std::expected<void, CoreError> Session::record_rewind(protocol::events::Rewound record,
                                                      const std::optional<RestoredFiles>& restored) {
  // The files changed are settled only once the record is down: a process
  // killed before that leaves them for the next opening to put back, and a
  // record that cannot be written puts them back now.
  if (auto logged = log(std::move(record)); !logged) {
    if (restored) put_back_unfinished(*restored->store, restored->restore, PutBackFor::person);
    return std::unexpected(std::move(logged.error()));
  }
  if (!restored) return {};
  // The note goes only once the record is on disk: a power cut before
  // then leaves it for the next opening, which finds the record.
  if (auto synced = transcript_->sync(); !synced) {
    rewind_log()->warn("the rewind's record may not be on disk yet; the next opening settles it error={}",
                       synced.error().message());
    return {};
  }
  restored->store->settle_restore();
  return {};
}

void Session::cut_history(std::uint64_t user_turn, std::vector<protocol::Message> remaining) {
  history_ = provider_api::MessageList::List(std::move(remaining));
  snapshots_.erase(snapshots_.lower_bound(user_turn), snapshots_.end());
  user_messages_ = user_turn;
}

void Session::finish_unfinished_rewind(checkpoint::Checkpoints& store, PutBackFor put_back_for) {
  auto logger = rewind_log();
  auto unfinished = store.unfinished_restore();
  if (!unfinished) {
    logger->warn("could not look for a rewind left unfinished error={}", unfinished.error().message());
    unsettled_rewind_ = fmt::format("a rewind was left unfinished and cannot be looked at: {}",
                                    unfinished.error().message());
    return;
  }
  if (!*unfinished) return;
  auto recorded = rewind_recorded(**unfinished);
  if (!recorded) {
    logger->warn("a rewind was left unfinished and its record cannot be read error={}", recorded.error());
    unsettled_rewind_ = fmt::format("a rewind was left unfinished and its record cannot be read: {}", recorded.error());
    return;
  }
  if (*recorded) {
    store.settle_restore();
    return;
  }
  // Killed between putting files back and recording it: the conversation
  // still has the turns, so the files go back to how they were with them.
  put_back_unfinished(store, **unfinished, put_back_for);
}

void Session::put_back_unfinished(checkpoint::Checkpoints& store, const checkpoint::UnfinishedRestore& restore,
                                  PutBackFor put_back_for) {
  auto logger = rewind_log();
  auto back = store.roll_back(restore);
  if (!back) {
    logger->warn("could not put back the files of a rewind left unfinished error={}", back.error().message());
    unsettled_rewind_ = fmt::format("a rewind could not finish, and putting its files back failed: {}",
                                    back.error().message());
    return;
  }
  files_left_alone_ = std::move(back->left_alone);
  logger->info("put the files back as they were before a rewind that was not recorded undo={} left_alone={}",
               restore.undo, files_left_alone_.size());
  // Nobody asked for it here, so the person hears which way the files went;
  // a list of files left alone reaches them with the same words already.
  if (put_back_for == PutBackFor::opening && files_left_alone_.empty()) {
    tell_person("put back the files of a rewind that did not finish, as they were before it");
  }
}

std::expected<void, CoreError> Session::settle_rewind(bool put_back) {
  if (!unsettled_rewind_) return {};
  const auto unsettled = std::exchange(unsettled_rewind_, std::nullopt);
  // A store that would not open is tried again: what kept it shut may be gone.
  const bool reopen = std::holds_alternative<Failed>(checkpoints_) && checkpoint_repo_;
  if (reopen) checkpoints_ = Unopened{*checkpoint_repo_};
  const bool was_open = std::holds_alternative<std::unique_ptr<checkpoint::Checkpoints>>(checkpoints_);
  if (put_back) {
    // Opening finishes what it finds; a store open already is asked again.
    auto* store = open_checkpoints(PutBackFor::person);
    if (store && was_open && store->restore_unsettled()) {
      // This process's own restore: it failed, so it was never recorded.
      auto own = store->unfinished_restore();
      if (own && *own) put_back_unfinished(*store, **own, PutBackFor::person);
    } else if (store && was_open) {
      finish_unfinished_rewind(*store, PutBackFor::person);
    }
    if (!store && !unsettled_rewind_) {
      const auto* failed = std::get_if<Failed>(&checkpoints_);
      unsettled_rewind_ = failed ? fmt::format("the snapshot store could not be opened: {}", failed->error.message())
                                 : *unsettled;
    }
    if (unsettled_rewind_) return std::unexpected(unsettled_error());
    return {};
  }
  if (auto* open = std::get_if<std::unique_ptr<checkpoint::Checkpoints>>(&checkpoints_)) {
    (*open)->settle_restore();
  } else if (checkpoint_repo_) {
    checkpoint::Checkpoints::forget_unfinished_restore(*checkpoint_repo_, id_.to_string());
  }
  rewind_log()->info("kept the files of an unsettled rewind as they are");
  return {};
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
