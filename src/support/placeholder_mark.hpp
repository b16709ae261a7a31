// How an empty placeholder the sandbox launcher makes at an absent protected
// path is told from anyone's own entry: the mark (owner-only permissions with
// the sticky bit) and its blank content. The launcher makes, holds and
// removes placeholders (sandbox/placeholders); the snapshot store must leave
// out one that a killed run left behind, or that a run beside it holds, and
// looks with the same rule.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk::support {

// Nobody makes an empty, owner-only entry with the sticky bit by hand.
inline constexpr mode_t kPlaceholderDirMark = S_ISVTX | S_IRWXU;
inline constexpr mode_t kPlaceholderFileMark = S_ISVTX | S_IRUSR | S_IWUSR;

// Whether `st` is a directory or regular file bearing the mark of its kind.
bool has_placeholder_mark(const struct stat& st);

// What a placeholder named `file_name` holds: nothing, except a "commondir",
// which names its own directory (".") since git refuses to open a repository
// whose commondir is empty.
std::string_view placeholder_content(std::string_view file_name);

// Whether the entry open as `fd`, found as `st`, holds what a placeholder
// holds while nobody changed it: `content`, or nothing yet when the run that
// made it has not written that content (it may have been killed in between).
// None when that cannot be told (a directory that cannot be read: out of
// descriptors, say).
std::optional<bool> placeholder_blank(int fd, const struct stat& st, std::string_view content);

// Whether the entry at `path` itself (not followed) is a placeholder.
bool is_placeholder(const std::filesystem::path& path);

}  // namespace vesk::support
