#include "checkpoint/checked_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "checkpoint/index_tree.hpp"
#include "checkpoint/log.hpp"
#include "checkpoint/restore_intent.hpp"
#include "checkpoint/store_state.hpp"
#include "support/entry_status.hpp"
#include "support/hex.hpp"

namespace vesk::checkpoint::detail {

bool exists_in(const State& state, const std::string& path) {
  return support::entry_exists(state.target.work_tree + "/" + path);
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoMode = "000000";
constexpr std::string_view kGitlinkMode = "160000";
// Each refusal names files changed since the last look; a tree someone keeps
// changing is given up on after this many.
constexpr int kMoveAttempts = 4;

std::string_view next_field(std::string_view& rest) {
  const std::size_t end = std::min(rest.find('\0'), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return field;
}

std::optional<std::string> object_of(std::string_view mode, std::string_view id) {
  if (mode == kNoMode) return std::nullopt;
  return std::string(id);
}

// An index of the store's for one step, at `path`: empty at the start, and
// gone when the step is over, however it ends.
class StepIndex {
 public:
  StepIndex(const State& state, std::string path) : target_(state.target) {
    target_.index = std::move(path);
    remove();
  }
  ~StepIndex() { remove(); }
  StepIndex(const StepIndex&) = delete;
  StepIndex& operator=(const StepIndex&) = delete;

  const GitTarget& target() const { return target_; }

  // Empty again, git's lock beside it too: a git stopped for its time limit
  // leaves one.
  void remove() const {
    ::unlink(target_.index.c_str());
    ::unlink((target_.index + ".lock").c_str());
  }

 private:
  GitTarget target_;
};

// "<mode> SP <type> SP <id> TAB <path>" entries of `ls-tree -r -z`, as
// update-index --index-info lines for the paths in `kept`; a kept path the
// tree lacks becomes a removal.
std::string index_info_for(std::string_view listing, const std::set<std::string>& kept, std::size_t id_length) {
  std::string info;
  std::set<std::string> found;
  while (!listing.empty()) {
    const std::string_view entry = next_field(listing);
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

// A path that moves, and which of its two sides is meant.
using Moving = std::vector<const TreeDifference*>;
enum class Side { from, to };

const std::optional<std::string>& id_on(const TreeDifference& d, Side side) {
  return side == Side::from ? d.from : d.to;
}
const std::string& mode_on(const TreeDifference& d, Side side) { return side == Side::from ? d.from_mode : d.to_mode; }

// update-index --index-info lines putting each of `moving` as `side` has it;
// a path that side lacks is removed, before anything is added.
std::string side_info(const Moving& moving, Side side, std::size_t id_length) {
  std::string info;
  for (const TreeDifference* d : moving) {
    if (id_on(*d, side)) continue;
    info += fmt::format("0 {}\t{}", std::string(id_length, '0'), d->path);
    info += '\0';
  }
  for (const TreeDifference* d : moving) {
    if (!id_on(*d, side)) continue;
    info += fmt::format("{} {}\t{}", mode_on(*d, side), *id_on(*d, side), d->path);
    info += '\0';
  }
  return info;
}

// The entries of `side` of `moving` as an index holds them, in its order;
// none where a mode or an object name is not what git prints.
std::optional<std::vector<IndexEntry>> side_entries(const Moving& moving, Side side) {
  std::vector<IndexEntry> entries;
  for (const TreeDifference* d : moving) {
    const auto& id = id_on(*d, side);
    if (!id) continue;
    IndexEntry entry;
    entry.path = d->path;
    const std::string& mode = mode_on(*d, side);
    if (std::from_chars(mode.data(), mode.data() + mode.size(), entry.mode, 8).ec != std::errc{}) return std::nullopt;
    auto raw = support::hex::decode(*id);
    if (!raw) return std::nullopt;
    entry.id = std::move(*raw);
    entries.push_back(std::move(entry));
  }
  std::ranges::sort(entries, {}, &IndexEntry::path);
  return entries;
}

// The tree of `side` of `moving` alone: written here where the store allows
// it, by git on a scratch index otherwise.
std::expected<std::string, CheckpointError> side_tree(const State& state, const Moving& moving, Side side,
                                                      std::size_t id_length) {
  if (state.plain_format) {
    if (auto entries = side_entries(moving, side)) {
      auto tree = write_index_tree(state.target.git_dir, *entries);
      if (!tree) return std::unexpected(tree.error());
      if (*tree) return std::move(**tree);
    }
  }
  const StepIndex scratch_index_file(state, scratch_index_path(state.target.git_dir, state.owner));
  const GitTarget& scratch = scratch_index_file.target();
  const std::vector<std::string> update = {"update-index", "-z", "--index-info"};
  if (auto done = run_git(scratch, update, side_info(moving, side, id_length), false); !done) {
    return std::unexpected(done.error());
  }
  const std::vector<std::string> write = {"write-tree"};
  auto tree = run_git(scratch, write, {}, true);
  if (!tree) return std::unexpected(tree.error());
  return ascii_trim(*tree);
}

// Lays out the move index: the paths of `moving` as `from` has them, with the
// stat data of each file that still holds those bytes. git refuses to write
// over or remove any other.
std::expected<void, CheckpointError> lay_out_move_index(const StepIndex& move_index, const Moving& moving,
                                                        std::size_t id_length) {
  move_index.remove();
  const GitTarget& move = move_index.target();
  const std::vector<std::string> update = {"update-index", "-z", "--index-info"};
  if (auto done = run_git(move, update, side_info(moving, Side::from, id_length), false); !done) {
    return std::unexpected(done.error());
  }
  const std::vector<std::string> refresh = {"update-index", "-q", "--refresh"};
  if (auto done = run_git(move, refresh, {}, false); !done) return std::unexpected(done.error());
  return {};
}

// The paths of `moving` whose file is not as `side` of it has it, the index of
// `move` holding that side: changed or removed, or there where that side has
// none.
std::expected<std::vector<std::string>, CheckpointError> not_as_on(const State& state, const GitTarget& move,
                                                                   const Moving& moving, Side side) {
  // A file only touched is as it was: looking at its bytes again says so.
  const std::vector<std::string> refresh = {"update-index", "-q", "--refresh"};
  if (auto refreshed = run_git(move, refresh, {}, false); !refreshed) return std::unexpected(refreshed.error());
  const std::vector<std::string> list = {"diff-files", "-z", "--name-only", "--no-ext-diff", "--"};
  auto listed = run_git(move, list, {}, true);
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> differing;
  for (std::string_view rest = *listed; !rest.empty();) {
    if (const std::string_view path = next_field(rest); !path.empty()) differing.emplace(path);
  }
  std::vector<std::string> out;
  for (const TreeDifference* d : moving) {
    if (id_on(*d, side) ? differing.contains(d->path) : exists_in(state, d->path)) out.push_back(d->path);
  }
  std::ranges::sort(out);
  return out;
}

// The paths of `moving` whose file is no longer as `from` has it: changed or
// removed, or made where `from` has none.
std::expected<std::vector<std::string>, CheckpointError> changed_meanwhile(const State& state, const GitTarget& move,
                                                                           const Moving& moving) {
  return not_as_on(state, move, moving, Side::from);
}

// One move of `moving` from its `from` side to its `to` side, checked by git.
std::expected<void, CheckpointError> move_once(const State& state, const StepIndex& move_index, const Moving& moving,
                                               std::size_t id_length, const support::UniqueFd* held) {
  auto from_tree = side_tree(state, moving, Side::from, id_length);
  if (!from_tree) return std::unexpected(from_tree.error());
  auto to_tree = side_tree(state, moving, Side::to, id_length);
  if (!to_tree) return std::unexpected(to_tree.error());
  if (auto laid = lay_out_move_index(move_index, moving, id_length); !laid) return laid;
  // Two trees: git writes only what differs between them, and refuses, before
  // writing anything, a file that is not as the index has it.
  const std::vector<std::string> args = {"read-tree", "-m", "-u", *from_tree, *to_tree};
  auto moved = run_git(move_index.target(), args, {}, false, held);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

// The paths of `moving` the move left not as `to` has them: still there
// where `to` lacks them, or not with its bytes and mode. git only warns when
// it cannot remove a file and exits as if all was done. The move index now
// holds `to`, with the stat data of each file written.
std::expected<std::vector<std::string>, CheckpointError> not_moved(const State& state, const GitTarget& move,
                                                                   const Moving& moving) {
  return not_as_on(state, move, moving, Side::to);
}

// The owner's index after a move: the moved paths as `to` has them, without
// stat data, so the next staging reads those files again. Where it cannot be
// written, it is started again: entries that name the old bytes with stat
// data a rewritten file could match would hide the move from every later
// snapshot.
void record_move(const State& state, const Moving& moving, std::size_t id_length) {
  auto recorded = git(state, {"update-index", "-z", "--index-info"}, side_info(moving, Side::to, id_length), false);
  if (recorded) return;
  log_warning("the snapshot index could not take the restored files; it starts again", recorded.error().message());
  ::unlink(state.target.index.c_str());
  seed_index(state);
}

// The first entry under the directory `dir` of the work tree that is not a
// directory nor a file of `tracked`: a file no snapshot holds. `dir` itself
// when it cannot be looked into all the way, as it may hold one.
std::optional<std::string> untracked_under(const State& state, const std::string& dir,
                                           const std::set<std::string>& tracked) {
  const std::string root = state.target.work_tree + "/";
  std::error_code error;
  fs::recursive_directory_iterator entries(root + dir, error);
  for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    const fs::file_status status = entries->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status)) continue;
    if (std::string path = entries->path().string().substr(root.size()); !tracked.contains(path)) return path;
  }
  if (error) return dir;
  return std::nullopt;
}

enum class EntryKind { none, directory, other };

EntryKind kind_at(const State& state, const std::string& path) {
  const auto status = support::entry_status(state.target.work_tree + "/" + path);
  if (!status) return EntryKind::none;
  return S_ISDIR(status->st_mode) ? EntryKind::directory : EntryKind::other;
}

// A path the move is kept from, and the entry no snapshot holds that is in
// its way: at the path, above it, or under it.
struct Blocked {
  std::string path;
  std::string by;
};

// The paths of `moving` where the move would write a file over something no
// snapshot holds, which git would remove first: a file there or where the
// move needs a directory above it, or a directory holding such a file.
// Whatever `from` holds is in the undo snapshot and may go.
std::vector<Blocked> in_the_way(const State& state, const Moving& moving,
                                const std::vector<TreeDifference>& differences) {
  std::set<std::string> tracked;
  for (const TreeDifference& d : differences) {
    if (d.from) tracked.insert(d.path);
  }
  std::set<std::string> directories_above;
  const auto blocked_above = [&](const std::string& path) -> std::optional<std::string> {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string above = path.substr(0, slash);
      if (directories_above.contains(above)) continue;
      switch (kind_at(state, above)) {
        case EntryKind::none:
          return std::nullopt;
        case EntryKind::directory:
          directories_above.insert(std::move(above));
          continue;
        case EntryKind::other:
          if (tracked.contains(above)) return std::nullopt;
          return above;
      }
    }
    return std::nullopt;
  };
  const auto blocked = [&](const TreeDifference& d) -> std::optional<std::string> {
    if (auto above = blocked_above(d.path)) return above;
    switch (kind_at(state, d.path)) {
      case EntryKind::none:
        return std::nullopt;
      case EntryKind::directory:
        return untracked_under(state, d.path, tracked);
      case EntryKind::other:
        if (tracked.contains(d.path)) return std::nullopt;
        return d.path;
    }
    return std::nullopt;
  };
  std::vector<Blocked> kept;
  for (const TreeDifference* d : moving) {
    if (!d->to) continue;
    if (auto by = blocked(*d)) kept.push_back({d->path, std::move(*by)});
  }
  std::ranges::sort(kept, {}, &Blocked::path);
  return kept;
}

// Sorts the `blocked` paths by what is in their way into `left`: a file the
// ignore rules keep out (git takes such files for rubbish and removes them
// without a word), or one made after the `from` tree was taken, which staging
// would have taken in otherwise.
std::expected<void, CheckpointError> sort_blocked(const State& state, const std::vector<Blocked>& blocked,
                                                  LeftAsItWas& left) {
  if (blocked.empty()) return {};
  std::vector<std::string> args = {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--"};
  for (const Blocked& b : blocked) args.push_back(":(literal)" + b.by);
  auto listed = git(state, std::move(args));
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> ignored;
  for (std::string_view rest = *listed; !rest.empty();) {
    if (const std::string_view path = next_field(rest); !path.empty()) ignored.emplace(path);
  }
  const auto is_ignored = [&](const std::string& by) {
    // A directory that could not be looked into is listed by what it holds.
    const auto at = ignored.lower_bound(by);
    return at != ignored.end() && (*at == by || at->starts_with(by + "/"));
  };
  for (const Blocked& b : blocked) (is_ignored(b.by) ? left.ignored_in_the_way : left.changed).push_back(b.path);
  return {};
}

// Whether git turned the move down before writing anything, because a file
// was not as the index has it; any other failure may have written some.
bool refused_for_changed_files(const CheckpointError& error) {
  const auto* command = std::get_if<CheckpointError::Command>(&error.value);
  if (!command) return false;
  for (std::string_view refusal :
       {"not uptodate", "would be overwritten", "would lose untracked", "would be removed"}) {
    if (command->message.find(refusal) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<TreeDifference>, CheckpointError> tree_differences(const State& state,
                                                                             const std::string& from,
                                                                             const std::string& to) {
  // ":<mode> <mode> <id> <id> <status>" then the path, each ended by a NUL.
  auto listed = git(state, {"diff-tree", "-r", "-z", "--no-renames", "--no-ext-diff", from, to, "--"});
  if (!listed) return std::unexpected(listed.error());
  std::vector<TreeDifference> differences;
  for (std::string_view rest = *listed; !rest.empty();) {
    const std::string_view meta = next_field(rest);
    const std::string_view path = next_field(rest);
    if (meta.size() < 2 || meta.front() != ':' || path.empty()) continue;
    std::vector<std::string_view> fields;
    for (std::string_view m = meta.substr(1); !m.empty();) {
      const std::size_t space = std::min(m.find(' '), m.size());
      fields.push_back(m.substr(0, space));
      m.remove_prefix(std::min(space + 1, m.size()));
    }
    if (fields.size() < 4) continue;
    differences.push_back(TreeDifference{std::string(path), object_of(fields[0], fields[2]),
                                         object_of(fields[1], fields[3]), std::string(fields[0]),
                                         std::string(fields[1]), fields[0] == kGitlinkMode, fields[1] == kGitlinkMode});
  }
  return differences;
}

std::expected<void, CheckpointError> check_writable_blobs(const State& state,
                                                          const std::vector<TreeDifference>& differences) {
  std::string asked;
  for (const TreeDifference& d : differences) {
    if (d.to && !d.to_gitlink) asked += *d.to + "\n";
  }
  return check_objects_whole(state, asked);
}

std::expected<std::string, CheckpointError> tree_keeping(const State& state, const std::string& base,
                                                         const std::string& other,
                                                         const std::vector<std::string>& kept) {
  const StepIndex scratch_index_file(state, scratch_index_path(state.target.git_dir, state.owner));
  const GitTarget& scratch = scratch_index_file.target();
  const std::vector<std::string> read = {"read-tree", base};
  if (auto done = run_git(scratch, read, {}, false); !done) return std::unexpected(done.error());
  const std::vector<std::string> list = {"ls-tree", "-r", "-z", "--full-tree", other};
  auto listing = run_git(scratch, list, {}, true);
  if (!listing) return std::unexpected(listing.error());
  const std::vector<std::string> update = {"update-index", "-z", "--index-info"};
  const std::set<std::string> keep(kept.begin(), kept.end());
  if (auto done = run_git(scratch, update, index_info_for(*listing, keep, base.size()), false); !done) {
    return std::unexpected(done.error());
  }
  const std::vector<std::string> write = {"write-tree"};
  auto tree = run_git(scratch, write, {}, true);
  if (!tree) return std::unexpected(tree.error());
  return ascii_trim(*tree);
}

std::vector<std::string> LeftAsItWas::all() const {
  std::vector<std::string> paths = changed;
  paths.insert(paths.end(), ignored_in_the_way.begin(), ignored_in_the_way.end());
  paths.insert(paths.end(), not_moved.begin(), not_moved.end());
  std::ranges::sort(paths);
  return paths;
}

std::expected<LeftAsItWas, CheckpointError> checked_update(const State& state, const std::string& from,
                                                           const std::string& to, const support::UniqueFd* held,
                                                           const std::vector<TreeDifference>* known) {
  auto differences =
      known ? std::expected<std::vector<TreeDifference>, CheckpointError>(*known) : tree_differences(state, from, to);
  if (!differences) return std::unexpected(differences.error());
  // Nested repositories are never moved, nor written into: their files are
  // their own, and their gitlinks leave the index after each snapshot.
  std::vector<std::string> nested;
  for (const TreeDifference& d : *differences) {
    if (d.from_gitlink) nested.push_back(d.path + "/");
  }
  Moving moving;
  for (const TreeDifference& d : *differences) {
    const bool inside_nested =
        std::ranges::any_of(nested, [&](const std::string& dir) { return d.path.starts_with(dir); });
    if (!d.from_gitlink && !d.to_gitlink && !inside_nested) moving.push_back(&d);
  }
  const std::vector<Blocked> blocked = in_the_way(state, moving, *differences);
  LeftAsItWas left;
  if (auto sorted = sort_blocked(state, blocked, left); !sorted) return std::unexpected(sorted.error());
  std::erase_if(moving, [&](const TreeDifference* d) {
    return std::ranges::binary_search(blocked, d->path, {}, &Blocked::path);
  });
  const StepIndex move_index_file(state, move_index_path(state.target.git_dir, state.owner));
  const GitTarget& move = move_index_file.target();
  const std::size_t id_length = from.size();
  std::optional<CheckpointError> refused;
  // git refused for changed files, yet none reads as changed once the index
  // is refreshed: one more try, on the refreshed index.
  bool refused_for_nothing_once = false;
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    if (moving.empty()) return left;
    auto moved = move_once(state, move_index_file, moving, id_length, held);
    if (moved) {
      record_move(state, moving, id_length);
      auto missed = not_moved(state, move, moving);
      if (!missed) return std::unexpected(missed.error());
      left.not_moved = std::move(*missed);
      return left;
    }
    refused = moved.error();
    if (!refused_for_changed_files(*refused)) break;
    auto changed = changed_meanwhile(state, move, moving);
    if (!changed) return std::unexpected(changed.error());
    if (changed->empty()) {
      // A second time: git fails for a reason of its own.
      if (refused_for_nothing_once) break;
      refused_for_nothing_once = true;
      continue;
    }
    left.changed.insert(left.changed.end(), changed->begin(), changed->end());
    std::ranges::sort(left.changed);
    const std::set<std::string> kept(changed->begin(), changed->end());
    std::erase_if(moving, [&](const TreeDifference* d) { return kept.contains(d->path); });
  }
  return std::unexpected(*refused);
}

}  // namespace vesk::checkpoint::detail
