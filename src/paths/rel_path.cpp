/*
 * Builds RelPath values by checking UTF-8 before the leading slash, so a text failing both checks
 * reports NotUtf8. It also joins two relative paths lexically.
 */
#include "paths/rel_path.hpp"

#include <ostream>

#include "paths/text_escape.hpp"

namespace vesk::paths {

std::expected<RelPath, PathError> RelPath::from_bytes(std::string&& bytes) {
  // The rejected bytes are moved into the error, so the caller still sees them.
  if (!detail::is_valid_utf8(bytes)) return std::unexpected(PathError{PathError::NotUtf8{std::move(bytes)}});
  if (!bytes.empty() && bytes.front() == '/') {
    return std::unexpected(PathError{PathError::NotRelative{std::move(bytes)}});
  }
  return RelPath(std::move(bytes));
}

std::expected<RelPath, PathError> RelPath::from_bytes(std::string_view bytes) {
  return from_bytes(std::string(bytes));
}

RelPath RelPath::join(const RelPath& more) const {
  // An empty side returns the other unchanged, so no stray slash is added.
  if (more.empty()) return *this;
  if (empty()) return more;
  return RelPath(text_.back() == '/' ? text_ + more.text_ : text_ + "/" + more.text_);
}

std::ostream& operator<<(std::ostream& os, const RelPath& path) { return os << path.view(); }

}  // namespace vesk::paths
