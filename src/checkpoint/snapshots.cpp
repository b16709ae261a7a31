// Snapshots: the tree, commit and ref of the staged index, the checks and
// comparisons that read them, and the git runner of a handle.
// Everything here runs with the owner's mutex held by the caller.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/index_file.hpp"
#include "checkpoint/index_tree.hpp"
#include "checkpoint/log.hpp"
#include "checkpoint/loose_object.hpp"
#include "checkpoint/owner.hpp"
#include "checkpoint/restore_intent.hpp"
#include "checkpoint/staging.hpp"
#include "checkpoint/store_state.hpp"
#include "support/atomic_file.hpp"
#include "support/fd_io.hpp"
#include "support/hex.hpp"

namespace vesk::checkpoint::detail {

// Commit ids come back from transcripts and editors; one that starts with
// "-" would be read by git as an option.
bool is_object_id(std::string_view text) {
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text) {
    if (!support::hex::is_digit(c)) return false;
  }
  return true;
}

namespace {

// A new ref written as git writes a loose one: an exclusive lock file beside
// it, renamed over it once whole. Each snapshot's ref has a name of its own
// that nobody else writes, so this spares every snapshot a git process. A
// store in another format goes through git.
std::expected<void, CheckpointError> write_ref(const State& state, const std::string& ref, const std::string& commit) {
  if (!state.plain_format) {
    auto updated = git(state, {"update-ref", ref, commit}, {}, false);
    if (!updated) return std::unexpected(updated.error());
    return {};
  }
  const std::string path = state.target.git_dir + "/" + ref;
  const std::string lock = path + ".lock";
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string line = commit + "\n";
  for (int attempt = 0;; ++attempt) {
    if (auto made = support::create_directories(dir, 0777); !made) {
      return std::unexpected(CheckpointError::io(dir, made.error().code));
    }
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A pruning pass that deleted the owner's last old ref took the emptied
    // directory with it between the two steps: make it again.
    if (fd < 0 && errno == ENOENT && attempt < 3) continue;
    if (fd < 0) return std::unexpected(CheckpointError::io(lock, {errno, std::generic_category()}));
    const int wrote = support::write_fully(fd, line);
    const int closed = ::close(fd) == 0 ? 0 : errno;
    const int failed = wrote != 0 ? wrote : closed;
    if (failed == 0 && ::rename(lock.c_str(), path.c_str()) == 0) return {};
    const std::error_code code{failed != 0 ? failed : errno, std::generic_category()};
    ::unlink(lock.c_str());
    return std::unexpected(CheckpointError::io(path, code));
  }
}

// The snapshot's parentless commit of `tree`, stamped now.
std::expected<std::string, CheckpointError> write_commit(const State& state, const std::string& tree,
                                                         std::string_view message) {
  if (!state.plain_format || tree.size() != 40 || !is_object_id(tree)) {
    return git(state, {"commit-tree", tree, "-m", std::string(message)});
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  const long offset = ::localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
  return write_loose_object(state.target.git_dir, "commit",
                            snapshot_commit(tree, message, static_cast<std::int64_t>(now), offset));
}

// The entries of an index with the nested repositories kept beside it, in
// the index's order, as if git had staged them. One the index holds already
// (git's own walk took it in) is the index's.
std::vector<IndexEntry> with_gitlinks(const std::vector<IndexEntry>& entries, const std::vector<IndexEntry>& gitlinks) {
  std::vector<IndexEntry> missing;
  std::ranges::copy_if(gitlinks, std::back_inserter(missing), [&](const IndexEntry& gitlink) {
    return !std::ranges::binary_search(entries, gitlink.path, {}, &IndexEntry::path);
  });
  std::vector<IndexEntry> merged;
  merged.reserve(entries.size() + missing.size());
  std::ranges::merge(entries, missing, std::back_inserter(merged), {}, &IndexEntry::path, &IndexEntry::path);
  return merged;
}

// The tree of the owner's index, the nested repositories kept beside it
// included: written here from the index's own bytes where the store and the
// index allow it, by git otherwise.
std::expected<std::string, CheckpointError> write_tree(const State& state) {
  if (state.plain_format) {
    auto read = state.index_cache.read(state.target.index);
    if (!read) return std::unexpected(read.error());
    if (const auto& entries = (*read)->entries) {
      const std::vector<IndexEntry>& beside = state.gitlinks_beside_index;
      auto tree = beside.empty() ? write_index_tree(state.target.git_dir, *entries)
                                 : write_index_tree(state.target.git_dir, with_gitlinks(*entries, beside));
      if (!tree) return std::unexpected(tree.error());
      if (*tree) return std::move(**tree);
    }
  }
  if (auto given = give_gitlinks_to_index(state); !given) return std::unexpected(given.error());
  auto written = git(state, {"write-tree"});
  if (!written) return std::unexpected(written.error());
  return ascii_trim(*written);
}

}  // namespace

std::string ascii_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

namespace {

// The owner's index is this process's alone and every git on it runs under
// the owner's mutex, so a lock file found now was left by a git that was
// killed: without this, every later snapshot would fail on it. (A git a
// killed restore left running is waited for when the owner is opened.)
void remove_stale_index_lock(const State& state) {
  const std::string lock = state.target.index + ".lock";
  if (::unlink(lock.c_str()) == 0) log_warning("removed a stale index lock", lock);
}

}  // namespace

std::expected<std::string, CheckpointError> git(const State& state, std::vector<std::string> args,
                                                std::optional<std::string_view> input,
                                                bool want_output) {
  remove_stale_index_lock(state);
  return run_git(state.target, args, input, want_output);
}

std::expected<std::string, CheckpointError> git_holding(const State& state, std::vector<std::string> args,
                                                        const support::UniqueFd& held) {
  remove_stale_index_lock(state);
  return run_git(state.target, args, {}, false, &held);
}

Taken take(const State& state, std::string_view message) {
  if (auto staged = stage(state); !staged) return std::unexpected(staged.error());
  return record(state, message);
}

namespace {

// git's word on a tree that names an object the store does not hold.
bool names_a_missing_object(const CheckpointError& error) {
  return error.message().find("invalid object") != std::string::npos;
}

}  // namespace

std::expected<std::string, CheckpointError> index_tree(const State& state) {
  auto tree = write_tree(state);
  // An index whose entry names an object the store lacks (one flipped bit
  // under a checksum made again) fails every snapshot of the session until it
  // is started again: it is, once, and staged afresh.
  if (tree || !names_a_missing_object(tree.error())) return tree;
  log_warning("the snapshot index names an object the store lacks", tree.error().message());
  start_index_again(state);
  if (auto staged = stage(state); !staged) return std::unexpected(staged.error());
  return write_tree(state);
}

Taken record_tree(const State& state, const std::string& tree, std::string_view message) {
  if (tree.empty()) return std::nullopt;
  auto commit_out = write_commit(state, tree, message);
  if (!commit_out) return std::unexpected(commit_out.error());
  const std::string commit = ascii_trim(*commit_out);
  if (commit.empty()) return std::nullopt;
  const std::string ref = fmt::format("{}/{}/{}", kSnapshotRefPrefix, state.owner, commit);
  if (auto written = write_ref(state, ref, commit); !written) return std::unexpected(written.error());
  // Now rather than at the next staging, which the session waits for: the
  // index of a large tree takes tens of milliseconds to rewrite, and this
  // part runs beside the tool call. Staging looks again all the same.
  state.gitlinks_beside_index.clear();
  if (auto forgotten = forget_nested_repositories(state); !forgotten) {
    log_debug("nested repositories stay in the index until the next staging", forgotten.error().message());
  }
  return commit;
}

Taken record(const State& state, std::string_view message) {
  auto tree = index_tree(state);
  if (!tree) return std::unexpected(tree.error());
  return record_tree(state, *tree, message);
}

std::expected<void, CheckpointError> check_readable(const State& state, const Snapshot& snapshot) {
  if (!is_object_id(snapshot.commit)) {
    return std::unexpected(CheckpointError{
        CheckpointError::Command{"rev-list", fmt::format("{} is not a commit id", snapshot.commit)}});
  }
  // Reading the trees lists every object; a damaged tree fails here.
  auto listed = git(state, {"rev-list", "--objects", "--no-object-names", snapshot.commit, "--"});
  if (!listed) return std::unexpected(listed.error());
  return check_objects_whole(state, *listed);
}

std::expected<void, CheckpointError> check_objects_whole(const State& state, const std::string& ids) {
  if (ids.empty()) return {};
  // A missing object is only reported in the check's output...
  auto checked = git(state, {"cat-file", "--batch-check=%(objectname) %(objecttype)"}, ids, true);
  if (!checked) return std::unexpected(checked.error());
  if (const auto at = checked->find(" missing"); at != std::string::npos) {
    const std::size_t begin = checked->rfind('\n', at);
    const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
    return std::unexpected(CheckpointError{CheckpointError::Command{
        "cat-file", fmt::format("object {} of the snapshot is missing", checked->substr(start, at - start))}});
  }
  // ...and a damaged one only when its whole content is read.
  auto read = git(state, {"cat-file", "--batch"}, ids, false);
  if (!read) return std::unexpected(read.error());
  return {};
}

void settle(const State& state) {
  remove_restore_intent(state.target.git_dir, state.owner);
  state.restoring.reset();
  state.unsettled.reset();
  if (state.on_restore_step) state.on_restore_step("note removed");
}

std::expected<std::vector<std::string>, CheckpointError> differing_from(const State& state,
                                                                        const std::string& commit) {
  if (auto given = give_gitlinks_to_index(state); !given) return std::unexpected(given.error());
  // NUL-separated and unquoted, so any name comes back byte for byte; without
  // rename detection a moved file lists both its old and its new name.
  auto listed = git(state, {"diff", "--cached", "--name-only", "-z", "--no-renames", "--no-ext-diff", commit, "--"});
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    if (end > 0) names.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return names;
}

std::expected<std::vector<std::string>, CheckpointError> changed_since(const State& state,
                                                                       const Snapshot& snapshot) {
  if (!is_object_id(snapshot.commit)) {
    return std::unexpected(CheckpointError{
        CheckpointError::Command{"diff", fmt::format("{} is not a commit id", snapshot.commit)}});
  }
  if (auto staged = stage(state); !staged) return std::unexpected(staged.error());
  return differing_from(state, snapshot.commit);
}

}  // namespace vesk::checkpoint::detail
