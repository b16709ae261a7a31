// Staging: bringing the owner's index in line with the work tree, from one
// look at the tree, with as little of git as the change allows. Everything
// here runs with the owner's mutex held by the caller.
#include "checkpoint/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/index_file.hpp"
#include "checkpoint/log.hpp"
#include "checkpoint/store_state.hpp"
#include "checkpoint/tree_look.hpp"
#include "checkpoint/unchanged_index.hpp"
#include "support/clock.hpp"
#include "support/fd_io.hpp"
#include "support/hex.hpp"
#include "support/printable.hpp"
#include "support/sha1.hpp"
#include "support/thread_start.hpp"

namespace vesk::checkpoint::detail {

namespace {

// Staging runs while other sessions and programs change the tree: a file git
// listed can be gone by the time it reads it, or be cut short and rewritten
// while it reads it (an editor's save), and git then gives up the whole
// staging. Each further pass lists the tree afresh, after a pause that
// doubles from the first (10, 20, 40, 80 and 160 ms): passes straight after
// one another would all fall inside one save, or one burst of a busy
// machine, and give up within a few milliseconds.
constexpr int kStagingPasses = 6;
constexpr std::chrono::milliseconds kFirstPause{10};

std::chrono::milliseconds pause_before(int pass) { return kFirstPause * (1 << (pass - 2)); }

bool changed_while_staging(const CheckpointError& error) {
  const auto* command = std::get_if<CheckpointError::Command>(&error.value);
  if (command == nullptr || command->command != "add") return false;
  // git maps the larger files it reads: one cut short meanwhile ends it with SIGBUS.
  if (command->signal == SIGBUS) return true;
  for (std::string_view sign :
       {"unable to stat", "No such file or directory", "Not a directory", "short read while indexing"}) {
    if (command->message.find(sign) != std::string::npos) return true;
  }
  return false;
}

// The quoted path of a line `<before>'<path>'<after>`, when the line is one.
std::optional<std::string_view> quoted_path(std::string_view line, std::string_view before, std::string_view after) {
  if (!line.starts_with(before) || !line.ends_with(after) || line.size() < before.size() + after.size()) {
    return std::nullopt;
  }
  return line.substr(before.size(), line.size() - before.size() - after.size());
}

// Whether all that `git add --ignore-errors` complained of are paths no git
// repository can hold (a `.git` directory of another spelling, a name git
// keeps out for the sake of other systems): git names each "invalid path"
// and leaves it out, and so does a snapshot.
bool only_invalid_paths(const CheckpointError& error) {
  const auto* command = std::get_if<CheckpointError::Command>(&error.value);
  if (command == nullptr || command->command != "add" || command->message.empty()) return false;
  std::vector<std::string_view> invalid;
  std::string_view rest = command->message;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("warning: ") || line.starts_with("hint: ")) continue;
    if (auto path = quoted_path(line, "error: invalid path '", "'")) {
      invalid.push_back(*path);
    } else if (auto added = quoted_path(line, "error: unable to add '", "' to index");
               !added || std::ranges::find(invalid, *added) == invalid.end()) {
      return false;
    }
  }
  if (!invalid.empty()) log_debug("left out of the snapshot, as git cannot hold them", command->message);
  return !invalid.empty();
}

// Those of `dirs` not named yet this session, each now noted as named.
std::vector<std::string> not_named_yet(std::set<std::string>& named, const std::vector<std::string>& dirs) {
  std::vector<std::string> new_ones;
  for (const std::string& dir : dirs) {
    if (named.insert(dir).second) new_ones.push_back(dir);
  }
  return new_ones;
}

// However many there are, one line: the first few by name.
std::string first_names(const std::vector<std::string>& dirs) {
  constexpr std::size_t kNamed = 5;
  std::string names;
  for (std::size_t i = 0; i < std::min(dirs.size(), kNamed); ++i) {
    names.append(i == 0 ? "" : ", ").append(support::printable(dirs[i]));
  }
  if (dirs.size() > kNamed) names.append(fmt::format(" and {} more", dirs.size() - kNamed));
  return names;
}

// What is told of the nested repositories of one kind that snapshots leave
// out: the log's line for each, with why, and the person's line for one, by
// name, or for several, by their count and the first few names.
struct LeftOutKind {
  fmt::format_string<const std::string&> logged;
  std::string_view why;
  fmt::format_string<const std::string&> one;
  fmt::format_string<std::size_t, const std::string&> several;
};

// One without a commit stays out until it has one, as its files stay out of
// every snapshot once it has.
constexpr LeftOutKind kWithoutCommit{
    .logged = "the nested repository {} is left out of snapshots until it has a commit",
    .why = "does not have a commit checked out",
    .one =
        "the nested repository {} has no commit yet, so its files are left out of snapshots and cannot be "
        "rewound until it has one",
    .several =
        "{} nested repositories have no commit yet, so their files are left out of snapshots and cannot be "
        "rewound until each has one: {}",
};

// One whose commits are of another kind than the store's stays out for good.
constexpr LeftOutKind kOtherKind{
    .logged = "the nested repository {} is left out of snapshots",
    .why = "its object names are of another kind than the store's",
    .one =
        "the nested repository {} names its commits with SHA-256, which snapshots cannot record, so its files "
        "are left out of snapshots and cannot be rewound",
    .several =
        "{} nested repositories name their commits with SHA-256, which snapshots cannot record, so their "
        "files are left out of snapshots and cannot be rewound: {}",
};

// Those of `dirs` not told of yet this session, each told of once. The
// person hears of them in one line; the log names each at debug level only:
// a warning for each would print hundreds of lines on standard error beside
// that one.
void tell_left_out_of(const State& state, std::set<std::string>& told, const std::vector<std::string>& dirs,
                      const LeftOutKind& kind) {
  const std::vector<std::string> new_ones = not_named_yet(told, dirs);
  for (const std::string& dir : new_ones) log_debug(fmt::format(kind.logged, dir), kind.why);
  if (new_ones.empty() || !state.tell_person) return;
  const std::string names = first_names(new_ones);
  state.tell_person(new_ones.size() == 1 ? fmt::format(kind.one, names)
                                         : fmt::format(kind.several, new_ones.size(), names));
}

// Each nested repository left out of snapshots, told of once a session.
void tell_left_out(const State& state, const TreeLook& look) {
  tell_left_out_of(state, state.told_without_commit, look.without_commit, kWithoutCommit);
  tell_left_out_of(state, state.told_other_kind, look.other_kind, kOtherKind);
}

// The owner's index as this reader knows it, with its own time, for a
// staging that decides in-process whether git has anything to do; none when
// only git can tell (a store of another format, an index of a form the
// reader does not know, or one with conflicts or special flags).
using KnownIndex = IndexFileCache::Read;

std::shared_ptr<const KnownIndex> known_index(const State& state) {
  if (!state.plain_format) return nullptr;
  auto read = state.index_cache.read(state.target.index);
  if (!read || !(*read)->entries || !std::ranges::all_of(*(*read)->entries, plain_entry)) return nullptr;
  return std::move(*read);
}

// The sizes of what staging would take in, added up: the files the index
// holds and those git would list besides, each once. Fails as soon as they
// pass the limit, before git reads, hashes or stores any of them.
class SizeGuard {
 public:
  explicit SizeGuard(const State& state) : limit_(std::uint64_t{state.max_tree_mb} << 20), mb_(state.max_tree_mb) {}
  // A symbolic link counts with its own length, not its target's; a sparse
  // file with its full length, which is what git would read and store. A
  // directory counts for nothing: git lists a nested repository as its
  // directory, and staging takes its commit.
  std::expected<void, CheckpointError> add(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return {};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    total_ = size > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total_ + size;
    if (total_ > limit_) return std::unexpected(CheckpointError{CheckpointError::TooLarge{total_ >> 20, mb_}});
    return {};
  }

 private:
  std::uint64_t limit_;
  std::uint32_t mb_;
  std::uint64_t total_ = 0;
};

// What staging leaves to git and what it takes in itself.
struct Staging {
  std::vector<std::string> paths;    // for `git add`
  std::vector<IndexEntry> gitlinks;  // nested repositories kept beside the index
};

// Whether the index holds `dir` or anything below it: git's staging of a
// nested repository there replaces those entries, so only git stages it.
bool holds_at_or_below(const KnownIndex& index, const std::string& dir) {
  const std::vector<IndexEntry>& entries = *index.entries;
  const std::string below = dir + "/";
  if (std::ranges::binary_search(entries, dir, {}, &IndexEntry::path)) return true;
  auto next = std::ranges::lower_bound(entries, below, {}, &IndexEntry::path);
  return next != entries.end() && next->path.starts_with(below);
}

// A listed file by its path.
using ListedPath = std::pair<std::string_view, const ListedFile*>;

// The listed files in byte order of their paths: the order of the index.
std::vector<ListedPath> in_path_order(const TreeLook& look) {
  std::size_t count = 0;
  for (const auto& block : look.files) count += block.size();
  std::vector<ListedPath> files;
  files.reserve(count);
  for (const auto& block : look.files) {
    for (const ListedFile& file : block) files.emplace_back(file.path, &file);
  }
  std::ranges::sort(files, {}, &ListedPath::first);
  return files;
}

// The paths git must look at, from the one look at the tree and the index:
// entries whose file changed or went (or that git would read again, written
// too close to the index itself), files the index does not hold, and the
// nested repositories whose commit only git can read, which left the index
// after the last snapshot. An entry the walk did not meet (an ignored file
// the index still holds, one inside a nested repository) is looked at on its
// own. The commits read in the look are kept beside the index.
std::expected<Staging, CheckpointError> paths_to_stage(const State& state, const KnownIndex& index,
                                                       const TreeLook& look) {
  SizeGuard size(state);
  // Both in the same order, the entries meet their files in one pass; an
  // entry out of order is looked up in the whole listing.
  const std::vector<ListedPath> listed = in_path_order(look);
  std::vector<bool> met(listed.size());
  std::size_t next = 0;  // every listed path before it sorts before `passed`
  std::string_view passed;
  const auto listed_at = [&](std::string_view path) -> std::size_t {
    if (path < passed) {
      return static_cast<std::size_t>(std::ranges::lower_bound(listed, path, {}, &ListedPath::first) - listed.begin());
    }
    while (next < listed.size() && listed[next].first < path) ++next;
    passed = path;
    return next;
  };
  std::vector<std::string> paths;
  std::string full;
  for (const IndexEntry& entry : *index.entries) {
    if (std::ranges::binary_search(look.left_out, entry.path)) continue;
    struct stat own {};
    const struct stat* st = nullptr;
    if (const std::size_t at = listed_at(entry.path);
        at < listed.size() && listed[at].first == entry.path && !met[at]) {
      st = &listed[at].second->st;
      met[at] = true;
    } else if (full.assign(state.target.work_tree).append("/").append(entry.path); ::lstat(full.c_str(), &own) == 0) {
      st = &own;
    }
    if (st != nullptr) {
      if (auto fits = size.add(*st); !fits) return std::unexpected(fits.error());
    }
    if (st == nullptr || !entry_unchanged(entry, *st, index.written)) paths.push_back(entry.path);
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (met[i]) continue;
    if (auto fits = size.add(listed[i].second->st); !fits) return std::unexpected(fits.error());
    paths.emplace_back(listed[i].first);
  }
  paths.insert(paths.end(), look.nested.begin(), look.nested.end());
  std::vector<IndexEntry> beside;
  for (const IndexEntry& gitlink : look.gitlinks) {
    if (holds_at_or_below(index, gitlink.path)) {
      paths.push_back(gitlink.path);
    } else {
      beside.push_back(gitlink);
    }
  }
  return Staging{std::move(paths), std::move(beside)};
}

// Each path as git must take it, byte for byte: no glob character in a name
// may match another file.
std::string literal_pathspecs(const std::vector<std::string>& paths, std::string_view magic = "literal") {
  std::string specs;
  for (const std::string& path : paths) specs.append(":(").append(magic).append(")").append(path).push_back('\0');
  return specs;
}

std::expected<void, CheckpointError> add_paths(const State& state, const std::string& pathspecs) {
  auto added = git(state, {"add", "--all", "--ignore-errors", "--pathspec-from-file=-", "--pathspec-file-nul"},
                   pathspecs, false);
  if (!added && !only_invalid_paths(added.error())) return std::unexpected(added.error());
  return {};
}

// git's own walk of the whole tree, leaving out what no snapshot may hold.
std::expected<void, CheckpointError> add_whole_tree(const State& state, const TreeLook& look) {
  std::vector<std::string> kept_out = look.without_commit;
  kept_out.insert(kept_out.end(), look.other_kind.begin(), look.other_kind.end());
  kept_out.insert(kept_out.end(), look.left_out.begin(), look.left_out.end());
  return add_paths(state, std::string(".", 2) + literal_pathspecs(kept_out, "exclude,literal"));
}

// Whether git gave up a narrowed `git add` over the paths it was named,
// rather than ending by a signal or losing a file that changed meanwhile.
bool refused_paths(const CheckpointError& error) {
  const auto* command = std::get_if<CheckpointError::Command>(&error.value);
  return command != nullptr && command->signal == 0 && !changed_while_staging(error);
}

// Past this many paths to name, git's own walk of the tree costs less than
// matching each path it meets against every name given.
constexpr std::size_t kMostPathsNamed = 1000;

// One look at the tree decides what git must stage: nothing, when every
// entry of the index still reads as the index noted it and the tree holds no
// file it lacks; else only the paths that changed, or, when they are many or
// only git can read the index, git's own walk of the whole tree. Nested
// repositories are out of the index first: the look read the commits of
// most, which are kept beside it; the rest are named to git again.
std::expected<void, CheckpointError> stage_once(const State& state, std::expected<TreeLook, CheckpointError> look) {
  state.gitlinks_beside_index.clear();
  if (!look) return std::unexpected(look.error());
  tell_left_out(state, *look);
  if (auto forgotten = forget_nested_repositories(state); !forgotten) return forgotten;
  auto index = known_index(state);
  std::vector<std::string> leaving = look->left_out;
  if (index) {
    // The index keeps its entries in byte order of their paths.
    std::erase_if(leaving, [&](const std::string& path) {
      return !std::ranges::binary_search(*index->entries, path, {}, &IndexEntry::path);
    });
  }
  if (!leaving.empty()) {
    // A file the index holds that is now a FIFO, a socket or a placeholder
    // leaves it, as if removed: git would refuse the whole staging for the
    // first two, and take the last for the person's own empty file.
    std::string names;
    for (const std::string& name : leaving) names.append(name).push_back('\0');
    auto removed = git(state, {"update-index", "--force-remove", "-z", "--stdin"}, names, false);
    if (!removed) return std::unexpected(removed.error());
  }
  if (index) {
    auto staging = paths_to_stage(state, *index, *look);
    if (!staging) return std::unexpected(staging.error());
    const std::vector<std::string>& paths = staging->paths;
    if (paths.empty()) {
      state.gitlinks_beside_index = std::move(staging->gitlinks);
      return {};
    }
    if (paths.size() <= kMostPathsNamed) {
      auto added = add_paths(state, literal_pathspecs(paths));
      if (added) {
        state.gitlinks_beside_index = std::move(staging->gitlinks);
        return added;
      }
      // A path this walk lists and git's rules keep out: git's own walk of
      // the tree decides. A git ended by a signal or by a file that changed
      // under it refused nothing; the passes of `stage` go again for those.
      if (!refused_paths(added.error()) || state.target.cancel.cancelled()) return added;
      log_debug("staging the whole tree, as git would not take the changed paths", added.error().message());
    }
  } else if (auto fits = check_tree_size(state); !fits) {
    return std::unexpected(fits.error());
  }
  return add_whole_tree(state, *look);
}

// Whether the owner's index holds together: git's signature, a version git
// writes, and in a store of SHA-1 names the checksum at its end (or none, as
// git may leave it), and every entry the reader can read of a mode git
// writes. git reads a cut-off index without a word, and then fails every
// staging on it; and it keeps a mode it never writes while the file's stat
// data match, into every snapshot's tree. No index at all holds together.
bool index_holds_together(const State& state) {
  if (state.plain_format) {
    if (auto read = state.index_cache.read(state.target.index); read && (*read)->entries) {
      return std::ranges::all_of(*(*read)->entries,
                                 [](const IndexEntry& entry) { return mode_git_writes(entry.mode); });
    }
  }
  auto bytes = support::read_file_to_end(state.target.index.c_str());
  if (!bytes) return bytes.error() == ENOENT;
  constexpr std::size_t kHeader = 12;
  constexpr std::size_t kSha1 = 20;
  const std::string_view index = *bytes;
  if (index.size() < kHeader + kSha1 || !index.starts_with("DIRC")) return false;
  const auto version = static_cast<unsigned char>(index[7]);
  if (index.substr(4, 3) != std::string_view("\0\0\0", 3) || version < 2 || version > 4) return false;
  if (!state.plain_format) return true;
  if (auto entries = index_entries(index, kSha1)) {
    return std::ranges::all_of(*entries, [](const IndexEntry& entry) { return mode_git_writes(entry.mode); });
  }
  const std::string_view trailer = index.substr(index.size() - kSha1);
  if (trailer.find_first_not_of('\0') == std::string_view::npos) return true;
  return support::sha1_hex(index.substr(0, index.size() - kSha1)) == support::hex::encode(trailer);
}

// An index this large (some ten thousand entries) is read on a thread of
// its own; a smaller one costs less than the thread's start.
constexpr off_t kIndexBytesReadBeside = off_t{1} << 20;

// The look at the tree, with the owner's index read meanwhile: in a new
// session neither is known yet, and in a large tree each takes about as long
// as the other.
std::expected<TreeLook, CheckpointError> look_with_index_read(const State& state) {
  struct stat index {};
  if (!state.plain_format || ::stat(state.target.index.c_str(), &index) != 0 || index.st_size < kIndexBytesReadBeside) {
    return look_at_tree(state);
  }
  auto reading = support::start_task("vesk-index-read", [&state] { (void)state.index_cache.read(state.target.index); });
  if (!reading) log_debug("reading the snapshot index after the look at the tree", reading.error());
  auto look = look_at_tree(state);
  if (reading) reading->get();
  return look;
}

}  // namespace

void start_index_again(const State& state) {
  log_warning("dropped a damaged snapshot index", state.target.index);
  ::unlink(state.target.index.c_str());
  seed_index(state);
  if (!index_holds_together(state)) ::unlink(state.target.index.c_str());
}

std::expected<std::size_t, CheckpointError> check_tree_size(const State& state) {
  // Each name after a tag: "? " for a file outside the index, another letter
  // for one the index holds.
  auto listed = git(state, {"ls-files", "-t", "--others", "--cached", "--exclude-standard", "-z"});
  if (!listed) return std::unexpected(listed.error());
  SizeGuard size(state);
  std::size_t untracked = 0;
  std::string_view rest = *listed;
  std::string path;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (entry.size() < 3 || entry[1] != ' ') continue;
    const std::string_view name = entry.substr(2);
    if (entry[0] == '?') ++untracked;
    path.assign(state.target.work_tree).append("/").append(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (auto fits = size.add(st); !fits) return std::unexpected(fits.error());
  }
  return untracked;
}

std::expected<void, CheckpointError> stage(const State& state) {
  auto look = look_with_index_read(state);
  // A damaged index misleads git before it fails it: an entry whose name or
  // object changed is kept as if it still matched the file.
  bool started_again = !index_holds_together(state);
  if (started_again) start_index_again(state);
  for (int pass = 1;; ++pass) {
    auto staged = stage_once(state, pass == 1 ? std::move(look) : look_at_tree(state));
    if (staged || staged.error().kind() == CheckpointErrorKind::TooLarge) return staged;
    if (pass == kStagingPasses) {
      if (!changed_while_staging(staged.error())) return staged;
      return std::unexpected(CheckpointError{
          CheckpointError::Command{"add", fmt::format("files kept changing while they were staged, {} times over: {}",
                                                      kStagingPasses, staged.error().message())}});
    }
    if (changed_while_staging(staged.error())) {
      log_debug("staging again, as a file went or changed while git read the tree", staged.error().message());
      // A cancelled pause ends early; the next pass's git then says so.
      support::SystemClock().sleep_for(pause_before(pass + 1), state.target.cancel);
      continue;
    }
    if (started_again || index_holds_together(state)) return staged;
    start_index_again(state);
    started_again = true;
  }
}

}  // namespace vesk::checkpoint::detail
