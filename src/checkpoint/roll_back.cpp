// Rolling a restore back: the work tree goes to the restore's undo snapshot,
// however far the restore got. Every file the restore could have touched is
// either as the restore found it (the undo snapshot) or as it would leave it
// (the snapshot it put back); one that is neither was changed by someone
// after the restore began, and a roll-back found later must not throw that
// work away. Everything here runs with the owner's mutex held.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "checkpoint/restore_intent.hpp"
#include "checkpoint/store_state.hpp"

namespace vesk::checkpoint::detail {

namespace {

CheckpointError not_an_id(const std::string& id) {
  return CheckpointError{CheckpointError::Command{"read-tree", fmt::format("{} is not a commit id", id)}};
}

// The index a tree is assembled in, beside the notes: no pruning pass takes
// it for an owner's index.
std::string scratch_index(const State& state) {
  return fmt::format("{}/restoring/.{}.index", state.target.git_dir, state.owner);
}

// "<mode> SP <type> SP <id> TAB <path>" entries of `ls-tree -r -z`, as
// update-index --index-info lines for the paths in `kept`; a kept path the
// tree lacks becomes a removal.
std::string index_info_for(std::string_view listing, const std::set<std::string>& kept, std::size_t id_length) {
  std::string info;
  std::set<std::string> found;
  while (!listing.empty()) {
    const std::size_t end = std::min(listing.find('\0'), listing.size());
    const std::string_view entry = listing.substr(0, end);
    listing.remove_prefix(std::min(end + 1, listing.size()));
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string path(entry.substr(tab + 1));
    if (!kept.contains(path)) continue;
    const std::string_view head = entry.substr(0, tab);
    const std::size_t first = head.find(' ');
    const std::size_t last = head.rfind(' ');
    if (first == std::string_view::npos || last == first) continue;
    info += fmt::format("{} {}\t{}", head.substr(0, first), head.substr(last + 1), path);
    info += '\0';
    found.insert(path);
  }
  for (const auto& path : kept) {
    if (found.contains(path)) continue;
    info += fmt::format("0 {}\t{}", std::string(id_length, '0'), path);
    info += '\0';
  }
  return info;
}

// The tree of `undo` with the `kept` paths as they are in the tree `now`.
std::expected<std::string, CheckpointError> undo_keeping(const State& state, const std::string& undo,
                                                         const std::string& now, const std::set<std::string>& kept) {
  GitTarget scratch = state.target;
  scratch.index = scratch_index(state);
  ::unlink(scratch.index.c_str());
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{scratch.index};
  const std::vector<std::string> read = {"read-tree", undo};
  if (auto done = run_git(scratch, read, {}, false); !done) return std::unexpected(done.error());
  const std::vector<std::string> list = {"ls-tree", "-r", "-z", "--full-tree", now};
  auto listing = run_git(scratch, list, {}, true);
  if (!listing) return std::unexpected(listing.error());
  const std::vector<std::string> update = {"update-index", "-z", "--index-info"};
  if (auto done = run_git(scratch, update, index_info_for(*listing, kept, undo.size()), false); !done) {
    return std::unexpected(done.error());
  }
  const std::vector<std::string> write = {"write-tree"};
  auto tree = run_git(scratch, write, {}, true);
  if (!tree) return std::unexpected(tree.error());
  return ascii_trim(*tree);
}

// The paths that are as neither the undo snapshot nor the restored one has
// them, in git's order.
std::expected<std::vector<std::string>, CheckpointError> changed_by_someone(
    const State& state, const UnfinishedRestore& restore, const std::vector<std::string>& from_undo) {
  auto from_snapshot = differing_from(state, restore.snapshot);
  if (!from_snapshot) return std::unexpected(from_snapshot.error());
  const std::set<std::string> also(from_snapshot->begin(), from_snapshot->end());
  std::vector<std::string> both;
  std::ranges::copy_if(from_undo, std::back_inserter(both), [&](const std::string& path) { return also.contains(path); });
  return both;
}

}  // namespace

std::expected<void, CheckpointError> sync_work_tree(const State& state) {
  const int fd = ::open(state.target.work_tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CheckpointError::io(state.target.work_tree, {errno, std::generic_category()}));
  const int synced = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(CheckpointError::io(state.target.work_tree, {err, std::generic_category()}));
  if (state.on_restore_step) state.on_restore_step("tree synced");
  return {};
}

std::expected<RolledBack, CheckpointError> roll_back(const State& state, const UnfinishedRestore& restore, bool whole) {
  for (const std::string& id : {restore.snapshot, restore.undo}) {
    if (!is_object_id(id)) return std::unexpected(not_an_id(id));
  }
  // Held like the restore's own note, so a roll-back killed while its git
  // runs leaves the next opening waiting for that git too.
  std::shared_ptr<support::UniqueFd> held = state.restoring;
  if (!held) {
    auto taken = hold_restore_intent(state.target.git_dir, state.owner);
    if (!taken) return std::unexpected(taken.error());
    held = *taken;
  }
  // The index then holds the tree as it is, whatever part of the restore
  // (or of an earlier roll-back) was done, so files the restore made are in
  // it and go when the undo snapshot lacks them.
  if (auto staged = stage(state); !staged) return std::unexpected(staged.error());
  auto from_undo = differing_from(state, restore.undo);
  if (!from_undo) return std::unexpected(from_undo.error());
  RolledBack outcome;
  std::string target = restore.undo;
  if (!whole && !from_undo->empty()) {
    auto kept = changed_by_someone(state, restore, *from_undo);
    if (!kept) return std::unexpected(kept.error());
    outcome.left_alone = std::move(*kept);
  }
  if (!outcome.left_alone.empty()) {
    auto now = git(state, {"write-tree"});
    if (!now) return std::unexpected(now.error());
    auto tree = undo_keeping(state, restore.undo, ascii_trim(*now),
                             std::set<std::string>(outcome.left_alone.begin(), outcome.left_alone.end()));
    if (!tree) return std::unexpected(tree.error());
    target = *tree;
  }
  if (from_undo->size() > outcome.left_alone.size()) {
    std::vector<std::string> args = {"read-tree", "-u", "--reset", target};
    auto back = held ? git_holding(state, std::move(args), *held) : git(state, std::move(args), {}, false);
    if (!back) return std::unexpected(back.error());
    if (auto synced = sync_work_tree(state); !synced) return std::unexpected(synced.error());
  }
  settle(state);
  return outcome;
}

}  // namespace vesk::checkpoint::detail
