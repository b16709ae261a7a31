// Nested repositories in the work tree (directories with a `.git` of their
// own) are recorded in a snapshot as gitlinks: the commit their HEAD names,
// never their files. `git add` asks each one already in the index whether its
// work tree changed by running `git status` inside it, under that
// repository's own configuration, which the model can write: a filter, an
// fsmonitor or any program it names would run as the user, outside the
// sandbox, and no setting of ours reaches the names it chooses. A nested
// repository the index does not hold yet is recorded from its HEAD alone,
// with no git run inside it; so they leave the index after each snapshot, and
// staging makes sure of it before it starts. Most never enter it: staging
// reads their commits itself and keeps them beside the index, and only a git
// that reads the index as a tree is given them.
#include "checkpoint/index_file.hpp"
#include "checkpoint/store_state.hpp"
#include "support/hex.hpp"

namespace vesk::checkpoint::detail {

namespace {

// The gitlinks of the owner's index as read from the file; none when the
// file is in a form the reader does not know. No index yet holds none.
std::expected<std::optional<std::vector<std::string>>, CheckpointError> gitlinks_in_file(const State& state) {
  auto read = state.index_cache.read(state.target.index);
  if (!read) return std::unexpected(read.error());
  if (!(*read)->entries) return std::nullopt;
  return gitlinks_among(*(*read)->entries);
}

// The same list from git, for an index the reader does not know: "<mode>
// <object> <stage>\t<path>" a line, NUL-terminated.
std::expected<std::vector<std::string>, CheckpointError> gitlinks_from_git(const State& state) {
  auto listed = git(state, {"ls-files", "--stage", "-z"});
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> gitlinks;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t tab = line.find('\t');
    if (line.starts_with("160000 ") && tab != std::string_view::npos) gitlinks.emplace_back(line.substr(tab + 1));
  }
  return gitlinks;
}

std::expected<std::vector<std::string>, CheckpointError> recorded_gitlinks(const State& state) {
  // Only a store of SHA-1 names is read directly; the length of an object
  // name is nowhere in the index itself.
  if (state.plain_format) {
    auto read = gitlinks_in_file(state);
    if (!read) return std::unexpected(read.error());
    if (*read) return std::move(**read);
  }
  return gitlinks_from_git(state);
}

}  // namespace

std::expected<void, CheckpointError> forget_nested_repositories(const State& state) {
  auto gitlinks = recorded_gitlinks(state);
  if (!gitlinks) return std::unexpected(gitlinks.error());
  if (gitlinks->empty()) return {};
  std::string names;
  for (const std::string& name : *gitlinks) names.append(name).push_back('\0');
  // Removes the entries and nothing else: it neither looks at the work tree
  // nor runs anything in the repositories.
  auto removed = git(state, {"update-index", "--force-remove", "-z", "--stdin"}, names, false);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

std::expected<void, CheckpointError> give_gitlinks_to_index(const State& state) {
  if (state.gitlinks_beside_index.empty()) return {};
  std::string info;
  for (const IndexEntry& gitlink : state.gitlinks_beside_index) {
    info.append("160000 ").append(support::hex::encode(gitlink.id)).append("\t").append(gitlink.path).push_back('\0');
  }
  // Writes the entries as given: git neither looks at the work tree nor
  // reads anything of the repositories.
  auto given = git(state, {"update-index", "-z", "--index-info"}, info, false);
  if (!given) return std::unexpected(given.error());
  state.gitlinks_beside_index.clear();
  return {};
}

}  // namespace vesk::checkpoint::detail
