// Opening a store: reopening an existing one (seed this owner's index, prune)
// or creating it (init, exclude file, size guard).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <limits>

#include "checkpoint/log.hpp"
#include "checkpoint/loose_object.hpp"
#include "checkpoint/owner.hpp"
#include "checkpoint/restore_intent.hpp"
#include "checkpoint/staging.hpp"
#include "checkpoint/store_state.hpp"
#include "checkpoint/tree_look.hpp"
#include "support/atomic_file.hpp"
#include "support/file_lock.hpp"
#include "support/last_error.hpp"
#include "support/thread_start.hpp"
#include "support/utf8.hpp"

namespace vesk::checkpoint {

namespace {

namespace fs = std::filesystem;
using detail::State;

// Present in a store from the start of its creation until its end.
constexpr std::string_view kCreating = "vesk-creating";

using support::last_error;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Glob characters in a directory name must match only themselves.
std::string escape_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') out.push_back('\\');
    out.push_back(c == '\\' ? '/' : c);
  }
  return out;
}

// One "/<dir>/" line for each of the store and the keep-out paths that lie
// strictly inside the work tree, so vesk's own files never enter a snapshot.
std::expected<void, CheckpointError> keep_out(const State& state,
                                              const std::vector<paths::AbsPath>& keep_out_paths,
                                              const paths::AbsPath& git_dir,
                                              const paths::AbsPath& work_tree) {
  std::vector<paths::AbsPath> candidates{git_dir};
  candidates.insert(candidates.end(), keep_out_paths.begin(), keep_out_paths.end());
  const paths::AbsPath root = work_tree.normalized();
  std::string lines;
  for (const auto& candidate : candidates) {
    const paths::AbsPath inside = candidate.normalized();
    if (inside == root || !inside.is_within(root)) continue;
    const std::size_t skip = root.str() == "/" ? 1 : root.str().size() + 1;
    lines += fmt::format("/{}/\n", escape_pattern(inside.view().substr(skip)));
  }
  if (lines.empty()) return {};
  const std::string info = state.target.git_dir + "/info";
  if (auto made = support::create_directories(info, 0755); !made) {
    return std::unexpected(CheckpointError::io(info, made.error().code));
  }
  const std::string exclude = info + "/exclude";
  if (auto written = support::write_atomically(exclude, lines, {.mode = 0644, .sync = false});
      !written) {
    return std::unexpected(CheckpointError::io(exclude, written.error().code));
  }
  return {};
}

// The project's .gitattributes may ask for line-ending normalisation, filters
// or re-encoding; in this store they would make a restore write back other
// bytes than the snapshot saw. Attributes here outrank the work tree's.
std::expected<void, CheckpointError> keep_bytes_as_they_are(const State& state) {
  const std::string info = state.target.git_dir + "/info";
  if (auto made = support::create_directories(info, 0755); !made) {
    return std::unexpected(CheckpointError::io(info, made.error().code));
  }
  const std::string attributes = info + "/attributes";
  if (auto written = support::write_atomically(
          attributes, "* -text -eol -filter -ident -working-tree-encoding\n",
          {.mode = 0644, .sync = false});
      !written) {
    return std::unexpected(CheckpointError::io(attributes, written.error().code));
  }
  return {};
}

// Copies `from` into a new file `temp` and renames that to `to`, with the
// modification time of `from`: git trusts an index entry's whole-second stat
// data only for files last changed before the second the index was written
// in, and a copy stamped later would vouch for changes made in that second.
std::expected<void, std::error_code> copy_file(const std::string& from, const std::string& temp,
                                               const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat source {};
  if (::fstat(in, &source) != 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  std::error_code failure;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::error_code(errno, std::generic_category());
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = std::error_code(errno, std::generic_category());
        break;
      }
      done += w;
    }
    if (failure) break;
  }
  ::close(in);
  const timespec times[2] = {source.st_atim, source.st_mtim};
  if (!failure && ::futimens(out, times) != 0) failure = std::error_code(errno, std::generic_category());
  if (::close(out) != 0 && !failure) failure = std::error_code(errno, std::generic_category());
  if (!failure && ::rename(temp.c_str(), to.c_str()) != 0) {
    failure = std::error_code(errno, std::generic_category());
  }
  if (failure) {
    ::unlink(temp.c_str());
    return std::unexpected(failure);
  }
  return {};
}

}  // namespace

void detail::seed_index(const State& state) {
  std::error_code ec;
  fs::directory_iterator entries(state.target.git_dir, ec);
  if (ec) return;
  std::optional<std::string> best;
  timespec best_time{};
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const std::string name = entries->path().filename().string();
    if (!detail::index_owner(name)) continue;
    const std::string path = state.target.git_dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const bool later = !best || st.st_mtim.tv_sec > best_time.tv_sec ||
                       (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec > best_time.tv_nsec);
    if (later) {
      best = path;
      best_time = st.st_mtim;
    }
  }
  if (!best) return;
  // Written as git's own lock file of our index and renamed into place, so no
  // git ever reads a half-copied index.
  if (auto copied = copy_file(*best, state.target.index + ".lock", state.target.index); !copied) {
    detail::log_debug("starting this session's index from nothing", copied.error().message());
  }
}

namespace {

std::expected<void, CheckpointError> create_store(const State& state,
                                                  const std::vector<paths::AbsPath>& keep_out_paths,
                                                  const paths::AbsPath& git_dir,
                                                  const paths::AbsPath& work_tree,
                                                  const CheckpointSettings& settings) {
  if (auto made = support::create_directories(state.target.git_dir, 0700); !made) {
    return std::unexpected(CheckpointError::io(state.target.git_dir, made.error().code));
  }
  const std::string marker = state.target.git_dir + "/" + std::string(kCreating);
  auto created = [&]() -> std::expected<void, CheckpointError> {
    if (auto marked = support::write_atomically(marker, "", {.mode = 0600}); !marked) {
      return std::unexpected(CheckpointError::io(marker, marked.error().code));
    }
    if (auto init = detail::init_bare(state.target.git_dir, settings.git_time_limit, settings.cancel); !init) {
      return init;
    }
    if (auto bare = detail::git(state, {"config", "core.bare", "false"}, {}, false); !bare) {
      return std::unexpected(bare.error());
    }
    if (auto kept = keep_out(state, keep_out_paths, git_dir, work_tree); !kept) return kept;
    if (auto plain = keep_bytes_as_they_are(state); !plain) return plain;
    if (auto special = detail::look_at_tree(state); !special) return std::unexpected(special.error());
    if (auto fits = detail::check_tree_size(state); !fits) return std::unexpected(fits.error());
    if (::unlink(marker.c_str()) != 0) return std::unexpected(CheckpointError::io(marker, last_error()));
    return {};
  }();
  if (!created) {
    // A half-made store would be taken for a finished one by the next open,
    // which checks neither the exclude file nor the size again.
    std::error_code ignored;
    fs::remove_all(state.target.git_dir, ignored);
  }
  return created;
}

void prune_pass(const detail::GitTarget& target, const std::string& owner, bool plain_format, std::uint32_t keep_days) {
  State pruning;
  pruning.target = target;
  pruning.owner = owner;
  pruning.plain_format = plain_format;
  if (auto pruned = detail::prune(pruning, keep_days); !pruned && !target.cancel.cancelled()) {
    detail::log_warning("could not prune old snapshots", pruned.error().message());
  }
}

// The pruning pass lists every snapshot ref of the store, which costs a git
// process (and more as the store grows): the first snapshot need not wait for
// it. It runs under the store's mutex, so reopenings in this process still
// prune one at a time, and on a copy of what it needs, so the thread never
// holds the handle that waits for it.
std::shared_future<void> prune_beside(const State& state, std::uint32_t keep_days,
                                      std::shared_ptr<std::mutex> store_mutex) {
  auto pruning =
      support::start_task("vesk-prune", [target = state.target, owner = state.owner, plain = state.plain_format,
                                         keep_days, store_mutex = std::move(store_mutex)] {
        std::lock_guard guard(*store_mutex);
        prune_pass(target, owner, plain, keep_days);
      });
  if (pruning) return pruning->share();
  detail::log_debug("pruning without a thread of its own", pruning.error());
  // The caller holds the store's mutex already.
  prune_pass(state.target, state.owner, state.plain_format, keep_days);
  return {};
}

}  // namespace

std::expected<Checkpoints, CheckpointError> Checkpoints::open(
    const paths::AbsPath& git_dir, const std::vector<paths::AbsPath>& keep_out_paths,
    std::string_view owner, const paths::AbsPath& work_tree, const CheckpointSettings& settings) {
  auto state = std::make_shared<State>();
  state->owner = ref_safe(owner);
  state->target.git_dir = git_dir.normalized().str();
  state->target.work_tree = work_tree.normalized().str();
  state->target.index = state->target.git_dir + "/index." + state->owner;
  state->target.time_limit = settings.git_time_limit;
  state->target.cancel = settings.cancel;
  state->on_restore_step = settings.on_restore_step;
  state->tell_person = settings.tell_person;
  state->max_tree_mb = settings.max_tree_mb;
  state->owner_mutex = detail::named_mutex("index:" + state->target.index);

  // Store first, then owner: the only order anyone takes both in.
  const auto store_mutex = detail::named_mutex("store:" + state->target.git_dir);
  std::lock_guard store_guard(*store_mutex);
  std::lock_guard owner_guard(*state->owner_mutex);

  // Sessions in other processes may open a new project's store at the same
  // moment: one creates it under a lock beside the store while the others
  // wait, and a store whose creator was killed halfway is made again.
  const std::string parent = fs::path(state->target.git_dir).parent_path().string();
  if (auto made = support::create_directories(parent, 0700); !made) {
    return std::unexpected(CheckpointError::io(parent, made.error().code));
  }
  auto creation = support::lock_beside(state->target.git_dir);
  if (!creation) return std::unexpected(CheckpointError::io(state->target.git_dir + ".lock", creation.error()));
  if (exists(state->target.git_dir + "/" + std::string(kCreating))) {
    std::error_code ignored;
    fs::remove_all(state->target.git_dir, ignored);
  }

  if (exists(state->target.git_dir + "/HEAD")) {
    creation->reset();
    // Marked live before pruning, so a concurrent pruning elsewhere spares us.
    state->live = detail::LiveMarker::acquire(state->target.git_dir, state->owner);
    // Before any git of this owner: a git that a killed restore left running
    // still changes the tree and holds the owner's index lock.
    if (auto waited = detail::read_restore_intent(state->target.git_dir, state->owner, state->target.time_limit);
        !waited) {
      return std::unexpected(waited.error());
    }
    if (!exists(state->target.index)) detail::seed_index(*state);
    state->plain_format = detail::plain_format(state->target.git_dir);
    state->pruning = prune_beside(*state, settings.keep_days, store_mutex);
    return Checkpoints(std::move(state));
  }

  if (auto created = create_store(*state, keep_out_paths, git_dir, work_tree, settings); !created) {
    return std::unexpected(created.error());
  }
  state->live = detail::LiveMarker::acquire(state->target.git_dir, state->owner);
  state->plain_format = detail::plain_format(state->target.git_dir);
  return Checkpoints(std::move(state));
}

}  // namespace vesk::checkpoint
