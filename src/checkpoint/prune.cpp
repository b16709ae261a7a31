// The pruning pass that every reopening of a store runs: old snapshot refs of
// idle owners go, and so do the index files of owners with nothing left.
// Objects are never removed; git's lock files and the files of live owners
// are never touched.
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>

#include "checkpoint/loose_object.hpp"
#include "checkpoint/owner.hpp"
#include "checkpoint/store_state.hpp"
#include "support/fd_io.hpp"
#include "support/utf8.hpp"

namespace vesk::checkpoint::detail {

namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Entry names of a directory; a failure part-way ends the list there.
std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return names;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    names.push_back(entries->path().filename().string());
  }
  return names;
}

// The snapshot refs under `dir` (the ref `prefix`), with the committer time
// of each, read in-process: "<ref> <seconds>" a line, as for-each-ref prints
// them. None when a ref or its commit is not one the store wrote itself (a
// loose ref naming a loose commit in stored blocks): git reads them then.
std::optional<std::string> own_refs_below(const State& state, const std::string& dir, const std::string& prefix) {
  std::string lines;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::optional<std::string>("") : std::nullopt;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = entries->path().filename().string();
    const std::string ref = prefix + "/" + name;
    const auto type = entries->symlink_status(ec).type();
    if (ec) return std::nullopt;
    if (type == fs::file_type::directory) {
      auto below = own_refs_below(state, entries->path().string(), ref);
      if (!below) return std::nullopt;
      lines += *below;
      continue;
    }
    if (name.ends_with(".lock")) continue;  // a ref being written: not a ref yet
    if (type != fs::file_type::regular) return std::nullopt;
    auto content = support::read_file_to_end(entries->path().c_str(), 4096);
    if (!content) return std::nullopt;
    const std::string id = ascii_trim(*content);
    auto time = own_commit_time(state.target.git_dir, id);
    if (!time) return std::nullopt;
    lines += fmt::format("{} {}\n", ref, *time);
  }
  return lines;
}

// Every snapshot ref with its committer time; in-process when the store
// holds only refs it wrote itself, by git otherwise.
std::expected<std::string, CheckpointError> snapshot_refs(const State& state) {
  struct stat packed {};
  if (state.plain_format && ::stat((state.target.git_dir + "/packed-refs").c_str(), &packed) != 0) {
    const std::string prefix(kSnapshotRefPrefix);
    if (auto own = own_refs_below(state, state.target.git_dir + "/" + prefix, prefix)) return std::move(*own);
  }
  // Straight to git rather than through the owner's runner: the pass runs
  // beside the owner's own staging, whose index lock is not stale.
  const std::vector<std::string> list{"for-each-ref", "--format=%(refname) %(committerdate:unix)",
                                      std::string(kSnapshotRefPrefix)};
  auto listed = run_git(state.target, list, std::nullopt, true);
  if (!listed) return std::unexpected(listed.error());
  return support::utf8::decode_lossy(*listed);
}

}  // namespace

std::optional<std::string_view> index_owner(std::string_view file_name) {
  if (file_name.size() < 6 || !file_name.starts_with("index.")) return std::nullopt;
  if (file_name.ends_with(".lock")) return std::nullopt;
  if (!support::utf8::is_valid(file_name)) return std::nullopt;
  return file_name.substr(6);
}

bool recently_active(const State& state, const std::string& owner, std::uint64_t cutoff) {
  const std::string path = state.target.git_dir + "/index." + owner;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_mtim.tv_sec < 0) return true;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) >= cutoff;
}

void drop_stale_indexes(const State& state, const std::set<std::string>& kept) {
  const std::string& git_dir = state.target.git_dir;
  for (const std::string& name : entry_names(git_dir)) {
    const auto owner = index_owner(name);
    if (!owner || *owner == state.owner || kept.contains(std::string(*owner))) continue;
    remove_if_idle(git_dir, std::string(*owner), git_dir + "/" + name, true);
  }
  // Markers left by sessions that ended without ever writing an index.
  for (const std::string& owner : entry_names(marker_dir(git_dir))) {
    if (owner == state.owner || kept.contains(owner)) continue;
    remove_if_idle(git_dir, owner, {}, true);
  }
}

std::expected<void, CheckpointError> prune(const State& state, std::uint32_t keep_days) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::uint64_t keep_seconds = std::uint64_t{keep_days} * 86400;
  if (since_epoch < 0 || keep_seconds > static_cast<std::uint64_t>(since_epoch)) return {};
  const std::uint64_t cutoff = static_cast<std::uint64_t>(since_epoch) - keep_seconds;

  auto listed = snapshot_refs(state);
  if (!listed) return std::unexpected(listed.error());
  const std::string text = std::move(*listed);

  std::vector<std::string> seen;  // in listing order, each once
  std::set<std::string> seen_set;
  std::set<std::string> with_old_refs;
  std::vector<std::pair<std::string, std::string>> old_refs;  // (ref, owner)
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string line = ascii_trim(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty()) continue;
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string_view ref = std::string_view(line).substr(0, space);
    auto owner = ref_owner(ref);
    if (!owner) continue;
    if (seen_set.insert(*owner).second) seen.push_back(*owner);
    const auto date = parse_seconds(std::string_view(line).substr(space + 1));
    if (!date) continue;
    if (*date < cutoff) {
      old_refs.emplace_back(std::string(ref), *owner);
      with_old_refs.insert(*owner);
    }
  }

  // An owner whose handle is open anywhere else keeps everything, however
  // long its index has sat untouched. The opening owner's own marker says
  // nothing: its old snapshots age like everyone's.
  std::set<std::string> active;
  for (const auto& owner : seen) {
    const bool live = owner != state.owner && is_live(state.target.git_dir, owner);
    if (live || recently_active(state, owner, cutoff)) {
      active.insert(owner);
    }
  }

  std::string updates;
  for (const auto& [ref, owner] : old_refs) {
    if (!active.contains(owner)) updates += fmt::format("delete {}\n", ref);
  }
  if (!updates.empty()) {
    const std::vector<std::string> update{"update-ref", "--stdin"};
    auto deleted = run_git(state.target, update, std::string_view(updates), false);
    if (!deleted) return std::unexpected(deleted.error());
  }

  std::set<std::string> kept = active;
  for (const auto& owner : seen) {
    if (!with_old_refs.contains(owner)) kept.insert(owner);
  }
  drop_stale_indexes(state, kept);
  return {};
}

}  // namespace vesk::checkpoint::detail
