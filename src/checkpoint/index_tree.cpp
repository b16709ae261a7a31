#include "checkpoint/index_tree.hpp"

#include <algorithm>
#include <string_view>

#include "checkpoint/loose_object.hpp"
#include "support/hex.hpp"

namespace vesk::checkpoint::detail {

namespace {

constexpr std::string_view kTreeMode = "40000";

// The mode as a tree spells it, for the modes an index holds.
std::optional<std::string_view> tree_mode(std::uint32_t mode) {
  switch (mode) {
    case 0100644:
      return "100644";
    case 0100755:
      return "100755";
    case 0120000:
      return "120000";
    case 0160000:
      return "160000";
    default:
      return std::nullopt;
  }
}

bool names_something(const std::string& id) {
  return std::any_of(id.begin(), id.end(), [](char byte) { return byte != 0; });
}

// Every part of the path is a name: none empty, "." or "..".
bool plain_path(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// What `git add` leaves: one entry a path, in byte order, which is also the
// order a tree keeps its names in, and no file where another entry has a
// directory.
bool as_git_add_leaves(const std::vector<IndexEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const IndexEntry& entry = entries[i];
    if (entry.stage != 0 || entry.intent_to_add || !tree_mode(entry.mode) || !names_something(entry.id)) return false;
    if (!plain_path(entry.path)) return false;
    if (i > 0 && entries[i - 1].path >= entry.path) return false;
  }
  // The entries in order, each directory they name is looked up among them
  // once for a run of entries in it, not once an entry.
  std::string_view last_dir;
  for (const IndexEntry& entry : entries) {
    const std::string_view path = entry.path;
    const std::size_t last_slash = path.rfind('/');
    if (last_slash == std::string_view::npos || path.substr(0, last_slash) == last_dir) continue;
    last_dir = path.substr(0, last_slash);
    for (std::size_t slash = path.find('/'); slash <= last_slash; slash = path.find('/', slash + 1)) {
      if (std::ranges::binary_search(entries, path.substr(0, slash), {}, &IndexEntry::path)) return false;
    }
  }
  return true;
}

// git takes a nested repository's commit on trust, and every other object
// only where the store holds it.
bool all_objects_stored(const std::string& git_dir, const std::vector<IndexEntry>& entries) {
  std::vector<std::string_view> ids;
  ids.reserve(entries.size());
  for (const IndexEntry& entry : entries) {
    if (entry.mode != 0160000) ids.push_back(entry.id);
  }
  return LooseObjects(git_dir).hold_all(ids);
}

void append_entry(std::string& tree, std::string_view mode, std::string_view name, std::string_view raw) {
  tree.append(mode).append(" ").append(name).push_back('\0');
  tree.append(raw);
}

// Writes one tree per directory, deepest first, walking the entries once.
class TreeWriter {
 public:
  TreeWriter(const std::string& git_dir, const std::vector<IndexEntry>& entries)
      : git_dir_(git_dir), entries_(entries) {}

  // The tree of the entries from the current one on whose paths start with
  // `prefix` (a directory's path and a '/', or nothing for the top).
  std::expected<std::string, CheckpointError> write(const std::string& prefix) {
    std::string tree;
    while (at_ < entries_.size() && entries_[at_].path.starts_with(prefix)) {
      const IndexEntry& entry = entries_[at_];
      const std::string_view rest = std::string_view(entry.path).substr(prefix.size());
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        append_entry(tree, *tree_mode(entry.mode), rest, entry.id);
        ++at_;
        continue;
      }
      auto below = write(entry.path.substr(0, prefix.size() + slash + 1));
      if (!below) return below;
      // The id git's object writer just printed: lower-case hex, whole.
      append_entry(tree, kTreeMode, rest.substr(0, slash), support::hex::decode(*below).value());
    }
    return write_loose_object(git_dir_, "tree", tree);
  }

 private:
  const std::string& git_dir_;
  const std::vector<IndexEntry>& entries_;
  std::size_t at_ = 0;
};

}  // namespace

std::expected<std::optional<std::string>, CheckpointError> write_index_tree(const std::string& git_dir,
                                                                            const std::vector<IndexEntry>& entries) {
  if (!as_git_add_leaves(entries) || !all_objects_stored(git_dir, entries)) return std::nullopt;
  auto top = TreeWriter(git_dir, entries).write("");
  if (!top) return std::unexpected(top.error());
  return *top;
}

}  // namespace vesk::checkpoint::detail
