// A nested repository's HEAD is read twice over. First as git's staging
// judges whether there is a commit to record at all: a repository without
// one, or with one of another kind than the store's, makes git refuse the
// whole staging, so the look must know before git runs. Then the commit
// itself, which git resolves through a whole repository set-up: the git
// directory checked, its format verified, refs read from per-worktree and
// common places, loose before packed. Reading it here is only worth the risk
// of a different answer where that answer cannot differ, so every check of
// that reading declines rather than guesses: a repository it declines is
// named to `git add`, which reads it as it always has.
#include "checkpoint/nested_head.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "git/git_config.hpp"
#include "git/gitfile.hpp"
#include "support/fd_io.hpp"
#include "support/hex.hpp"
#include "support/kernel_files.hpp"

namespace vesk::checkpoint::detail {

namespace {

// A small regular file's text, of at most `limit` bytes; ENOENT when there
// is none; any other errno for what is not a regular file read whole (a link
// included, unless followed).
std::expected<std::string, int> small_file(const std::string& path, bool follow_link,
                                           std::size_t limit = std::size_t{64} << 20) {
  auto file = support::open_regular(AT_FDCWD, path.c_str(), follow_link);
  if (!file) return std::unexpected(file.error().refusal ? EINVAL : file.error().error);
  auto text = support::read_to_end(file->get(), limit);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// What HEAD names, as git's staging takes it.

enum class HeadNames { a_commit, nothing, another_kind_of_commit };

// The first line of the small regular file at `path`, without its line end.
std::optional<std::string> first_line(const std::string& path) {
  auto text = small_file(path, true, 4096);
  if (!text) return std::nullopt;
  std::string line(text->substr(0, std::min(text->find('\n'), text->size())));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A commit named by `id`, of the store's kind or another: a SHA-1 name has
// 40 hex digits, a SHA-256 one 64, and git records neither in a store of the
// other kind (it says the repository "does not have a commit checked out").
// `store_id_length` 0 is a store whose kind is left to git.
HeadNames commit_named(std::string_view id, std::size_t store_id_length) {
  const bool hex = !id.empty() && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  const bool another_kind =
      store_id_length != 0 && hex && (id.size() == 40 || id.size() == 64) && id.size() != store_id_length;
  return another_kind ? HeadNames::another_kind_of_commit : HeadNames::a_commit;
}

// What the HEAD of the repository at `git_dir` names: a commit when detached
// at one, or on a branch that has one, loose or packed, in its own or its
// common directory; else nothing. A HEAD that cannot be read is not known to
// name nothing: the repository is left to git, as before.
HeadNames what_head_names(const std::string& git_dir, std::size_t store_id_length) {
  const auto head = first_line(git_dir + "/HEAD");
  if (!head) return HeadNames::a_commit;
  if (!head->starts_with("ref: ")) return commit_named(*head, store_id_length);
  const std::string ref = head->substr(5);
  if (ref.empty() || ref.find("..") != std::string::npos) return HeadNames::a_commit;
  const std::string common = git::read_commondir(git_dir).value_or(git_dir);
  for (const std::string& dir : {git_dir, common}) {
    struct stat st {};
    if (::stat((dir + "/" + ref).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return commit_named(first_line(dir + "/" + ref).value_or(""), store_id_length);
    }
  }
  auto packed = support::open_regular(AT_FDCWD, (common + "/packed-refs").c_str(), true);
  if (!packed) return HeadNames::nothing;
  auto text = support::read_to_end(packed->get(), std::size_t{256} << 20);
  if (!text) return HeadNames::a_commit;
  const std::string tail = " " + ref;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.ends_with(tail)) return commit_named(line.substr(0, line.size() - tail.size()), store_id_length);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return HeadNames::nothing;
}

// The commit HEAD names, read only where git's reading cannot differ.

constexpr std::size_t kSha1Digits = 40;

// A directory git can search, as it asks of a repository's objects and refs.
bool is_searchable_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A SHA-1 id as git writes it, in lower case.
bool is_written_id(std::string_view text) {
  if (text.size() != kSha1Digits) return false;
  for (char c : text) {
    if (!support::hex::is_lower_digit(c)) return false;
  }
  return true;
}

// The id of a file that holds one, as git writes it: the digits and a line end.
std::optional<std::string> id_in(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!is_written_id(text)) return std::nullopt;
  return std::string(text);
}

// A branch or other ref under refs/ whose every part git takes as written
// and which names a file below refs/ and nothing else.
bool is_plain_ref_name(std::string_view name) {
  if (!name.starts_with("refs/") || name.ends_with('/') || name.ends_with('.') || name.ends_with(".lock") ||
      name.find(".lock/") != std::string_view::npos) {
    return false;
  }
  char before = '/';
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '/';
    if (!plain || (before == '/' && (c == '/' || c == '.')) || (before == '.' && c == '.')) return false;
    before = c;
  }
  return true;
}

// Whether git would open the repository's configuration as this reads it:
// version 0 or 1 of the format, no extension that changes how its ids or refs
// are kept, nothing included from elsewhere, and every line plain.
bool plain_configuration(const std::string& git_dir) {
  auto text = small_file(git_dir + "/config", false);
  if (!text) return false;
  const git::GitConfig config = git::read_git_config(*text);
  if (!config.plain) return false;
  for (const git::GitConfigSection& section : config.sections) {
    if (section.name == "extensions" || section.name == "include" || section.name == "includeif") return false;
    if (section.name != "core" || section.subsection) continue;
    for (const git::GitConfigSetting& setting : section.settings) {
      if (setting.key == "repositoryformatversion" && setting.value != "0" && setting.value != "1") return false;
    }
  }
  return true;
}

// The id `ref` has in the packed-refs file of `git_dir`: one line
// "<id> <ref>" in a file of no line git would read otherwise.
std::optional<std::string> packed_id(const std::string& git_dir, std::string_view ref) {
  auto text = small_file(git_dir + "/packed-refs", true);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  std::string_view rest = *text;
  for (bool first = true; !rest.empty(); first = false) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first && line.starts_with("# pack-refs with:")) continue;
    if (line.starts_with('^') && is_written_id(line.substr(1))) continue;
    if (line.size() <= kSha1Digits + 1 || line[kSha1Digits] != ' ') return std::nullopt;
    const std::string_view id = line.substr(0, kSha1Digits);
    const std::string_view name = line.substr(kSha1Digits + 1);
    if (!is_written_id(id) || !is_plain_ref_name(name)) return std::nullopt;
    if (name != ref) continue;
    if (found) return std::nullopt;
    found = std::string(id);
  }
  return found;
}

// The commit (40 lower-case hex digits) that HEAD names in `git_dir`:
// detached at it, or on a branch whose loose or packed ref holds it.
std::optional<std::string> commit_read_from_head(const std::string& git_dir) {
  // What git checks before it takes a directory for a repository at all,
  // and what would send it to refs kept elsewhere.
  if (!is_searchable_directory(git_dir + "/objects") || !is_searchable_directory(git_dir + "/refs")) {
    return std::nullopt;
  }
  if (exists(git_dir + "/commondir") || !plain_configuration(git_dir)) return std::nullopt;
  auto head = small_file(git_dir + "/HEAD", false);
  if (!head) return std::nullopt;
  if (auto detached = id_in(*head)) return detached;
  std::string_view ref = *head;
  if (!ref.starts_with("ref: ") || !ref.ends_with('\n')) return std::nullopt;
  ref = ref.substr(5, ref.size() - 6);
  if (!is_plain_ref_name(ref)) return std::nullopt;
  auto loose = small_file(git_dir + "/" + std::string(ref), false);
  if (loose) return id_in(*loose);
  if (loose.error() != ENOENT) return std::nullopt;
  return packed_id(git_dir, ref);
}

}  // namespace

NestedHead read_nested_head(const std::string& git_dir, std::size_t store_id_length) {
  switch (what_head_names(git_dir, store_id_length)) {
    case HeadNames::nothing:
      return {NestedHead::Kind::no_commit, {}};
    case HeadNames::another_kind_of_commit:
      return {NestedHead::Kind::other_kind, {}};
    case HeadNames::a_commit:
      break;
  }
  if (auto commit = commit_read_from_head(git_dir)) return {NestedHead::Kind::commit, std::move(*commit)};
  return {NestedHead::Kind::left_to_git, {}};
}

}  // namespace vesk::checkpoint::detail
