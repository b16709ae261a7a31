/*
 * Implements the containment checks. lexically_within walks the normalised directory's pieces
 * against the normalised path's. resolved_within first follows links with weakly_canonical,
 * falling back to the path as written, and then hands both results to lexically_within.
 * normal_within compares texts that are already normal, directly as strings.
 */
#include "paths/containment.hpp"

#include <system_error>

namespace vesk::paths {

namespace fs = std::filesystem;

namespace {

// Whether nothing but the empty piece of a trailing "/" follows `at`.
bool only_empty_after(fs::path::iterator at, const fs::path::iterator& end) {
  // True when only empty pieces remain, such as the empty last piece that lexically_normal keeps
  // for a trailing "/".
  for (; at != end; ++at) {
    if (!at->empty()) return false;
  }
  return true;
}

fs::path links_followed(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  // If resolving fails, the path is used as written, so it is still compared lexically.
  return ec ? path : out;
}

}  // namespace

bool lexically_within(const fs::path& path, const fs::path& dir, Within how) {
  if (path.is_absolute() != dir.is_absolute()) return false;
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto at = p.begin();
  for (const fs::path& piece : d) {
    // The directory's empty pieces are skipped, so "/a/b/" acts as "/a/b".
    if (piece.empty()) continue;
    if (at == p.end() || *at != piece) return false;
    ++at;
  }
  // strictly_below needs a non-empty piece after the directory; "/a/b/" against "/a/b" leaves only
  // the empty trailing piece, so it counts as the same directory.
  return how == Within::same_or_below || !only_empty_after(at, p.end());
}

bool normal_within(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  if (dir == "/") return path.starts_with('/');
  // For "/a/bc" against "/a/b", starts_with holds, but the next character is 'c' rather than '/',
  // so the answer is false.
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool resolved_within(const fs::path& path, const fs::path& dir, Within how) {
  return lexically_within(links_followed(path), links_followed(dir), how);
}

}  // namespace vesk::paths
