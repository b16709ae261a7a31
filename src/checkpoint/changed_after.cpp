// Which snapshots the files changed after: two snapshots in a row with the
// same tree mean nothing changed between them, which one look at the commits'
// tree ids tells without reading either tree.
#include <string_view>

#include "checkpoint/store_state.hpp"
#include "support/hex.hpp"

namespace vesk::checkpoint {

namespace {

using Trees = std::vector<std::optional<std::string>>;

bool names_an_object(std::string_view text) {
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text) {
    if (!support::hex::is_digit(c)) return false;
  }
  return true;
}

// The tree id of each snapshot's commit, in order; none for one that is not
// a commit id or that the store does not hold.
std::expected<Trees, CheckpointError> trees_of(const detail::State& state, const std::vector<Snapshot>& snapshots) {
  std::string asked;
  for (const Snapshot& s : snapshots) {
    if (names_an_object(s.commit)) asked += s.commit + "^{tree}\n";
  }
  Trees trees(snapshots.size());
  if (asked.empty()) return trees;
  // A name git cannot resolve comes back as "<name> missing" on its line.
  auto answered = detail::git(state, {"cat-file", "--batch-check=%(objectname)"}, asked, true);
  if (!answered) return std::unexpected(answered.error());
  std::string_view rest = *answered;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (!names_an_object(snapshots[i].commit)) continue;
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (names_an_object(line)) trees[i] = std::string(line);
  }
  return trees;
}

}  // namespace

std::expected<std::vector<bool>, CheckpointError> Checkpoints::changed_after(
    const std::vector<Snapshot>& in_order) const {
  std::lock_guard guard(*state_->owner_mutex);
  std::vector<bool> changed;
  if (in_order.empty()) return changed;
  auto trees = trees_of(*state_, in_order);
  if (!trees) return std::unexpected(trees.error());
  for (std::size_t i = 0; i + 1 < in_order.size(); ++i) {
    const auto& tree = (*trees)[i];
    changed.push_back(!tree || tree != (*trees)[i + 1]);
  }
  auto since_last = detail::changed_since(*state_, in_order.back());
  if (!since_last) return std::unexpected(since_last.error());
  changed.push_back(!since_last->empty());
  return changed;
}

}  // namespace vesk::checkpoint
