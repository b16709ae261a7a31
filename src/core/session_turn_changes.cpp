// Which of the session's user turns changed files, for the list of turns to
// go back to: a snapshot is taken before a turn's first command even when
// that command only reads, so having one says nothing about changes.
#include "core/session.hpp"

namespace vesk::core {

std::expected<std::set<std::uint64_t>, CoreError> Session::turns_that_changed_files() {
  std::set<std::uint64_t> turns;
  auto* store = snapshots_.empty() ? nullptr : checkpoints();
  if (!store) {
    for (const auto& [turn, snapshot] : snapshots_) turns.insert(turn);
    return turns;
  }
  // In turn order, which is the order they were taken in.
  std::vector<checkpoint::Snapshot> in_order;
  for (const auto& [turn, snapshot] : snapshots_) in_order.push_back(snapshot);
  auto changed = store->changed_after(in_order);
  if (!changed) return std::unexpected(CoreError(std::move(changed.error())));
  std::size_t i = 0;
  for (const auto& [turn, snapshot] : snapshots_) {
    if (i < changed->size() && (*changed)[i]) turns.insert(turn);
    ++i;
  }
  return turns;
}

}  // namespace vesk::core
