// Whether one path lies inside another: the one check every component makes
// before it trusts a path to a directory. Two forms: lexically_within
// compares the paths as they are written, resolved_within follows the
// symbolic links on the way first. Pieces are compared whole (/a/bc is not
// within /a/b); "/" holds every absolute path.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesk::paths {

enum class Within {
  same_or_below,   // the directory itself counts
  strictly_below,  // only what lies under it
};

// Lexical: "." and ".." are taken as written text ("/a/b/.." is "/a"), empty
// pieces from "//" and a trailing "/" are ignored, and no symbolic link is
// looked at. A relative path is never within an absolute one, nor the other
// way round. Use it on paths already resolved, or where a link may decide.
bool lexically_within(const std::filesystem::path& path, const std::filesystem::path& dir,
                      Within how = Within::same_or_below);

// The same rule for texts already normal (absolute, with no ".", "..",
// empty piece or trailing "/"; "/" itself is "/"), compared as text without
// building a path: for callers that ask of one path many times over, such
// as each component of a long command line. An empty `dir` holds nothing.
bool normal_within(std::string_view path, std::string_view dir);

// Resolving: both paths with the symbolic links on their way followed
// (as far as they exist; the rest is taken as written), then compared as
// lexically_within does. A path that cannot be resolved is compared as
// written.
bool resolved_within(const std::filesystem::path& path, const std::filesystem::path& dir,
                     Within how = Within::same_or_below);

}  // namespace vesk::paths
