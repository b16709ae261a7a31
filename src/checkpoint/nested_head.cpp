// git resolves a nested repository's HEAD through a whole repository set-up:
// the git directory checked, its format verified, refs read from per-worktree
// and common places, loose before packed. Reading it here is only worth the
// risk of a different answer where that answer cannot differ, so every check
// below declines rather than guesses: a repository it declines is named to
// `git add`, which reads it as it always has.
#include "checkpoint/nested_head.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "git/git_config.hpp"
#include "support/fd_io.hpp"
#include "support/hex.hpp"
#include "support/kernel_files.hpp"

namespace vesk::checkpoint::detail {

namespace {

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

// A small regular file's text; ENOENT when there is none; any other errno
// for what is not a regular file read whole (a link included).
std::expected<std::string, int> small_file(const std::string& path, bool follow_link) {
  auto file = support::open_regular(AT_FDCWD, path.c_str(), follow_link);
  if (!file) return std::unexpected(file.error().refusal ? EINVAL : file.error().error);
  auto text = support::read_to_end(file->get(), std::size_t{64} << 20);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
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

}  // namespace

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

}  // namespace vesk::checkpoint::detail
