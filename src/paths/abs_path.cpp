/*
 * Handles absolute paths as UTF-8 text that starts with "/", working only on the text, never on
 * the file system. pieces_of records each piece as offsets into the stored text, so strip_root and
 * parent can slice the original spelling instead of rebuilding it. Only normal_pieces, used by
 * normalized(), resolves "..". The other operations compare or cut pieces as they are written.
 */
#include "paths/abs_path.hpp"

#include <ostream>
#include <vector>

#include "paths/containment.hpp"
#include "paths/text_escape.hpp"

namespace vesk::paths {

namespace {

// Half-open offsets [begin, end) into the text the piece came from.
struct Piece {
  std::size_t begin;
  std::size_t end;
};

bool is_dot(std::string_view piece) { return piece == "."; }

// The pieces between slashes, without the empty ones (from "//" and a trailing
// "/") and without ".". ".." is an ordinary piece here.
std::vector<Piece> pieces_of(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    const std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty() && !is_dot(piece)) pieces.push_back({pos, end});
    pos = end + 1;
  }
  return pieces;
}

std::string_view piece_text(std::string_view text, Piece p) {
  return text.substr(p.begin, p.end - p.begin);
}

// Resolves ".." against earlier pieces; at the root it is dropped. Example: "/a/../../b" gives
// just "b".
std::vector<std::string_view> normal_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (const Piece p : pieces_of(text)) {
    const std::string_view piece = piece_text(text, p);
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(piece);
    }
  }
  return out;
}

// Drops slashes and "." pieces from both ends; what lies between is kept.
std::string_view trim_separators(std::string_view rest) {
  for (;;) {
    if (!rest.empty() && rest.front() == '/') {
      rest.remove_prefix(1);
    } else if (rest == "." || rest.starts_with("./")) {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  for (;;) {
    if (!rest.empty() && rest.back() == '/') {
      rest.remove_suffix(1);
    } else if (rest == "." || rest.ends_with("/.")) {
      rest.remove_suffix(1);
    } else {
      break;
    }
  }
  return rest;
}

}  // namespace

std::expected<AbsPath, PathError> AbsPath::from_bytes(std::string&& bytes) {
  // UTF-8 is checked first, so invalid text reports NotUtf8 even when it is also relative. Both
  // errors carry the rejected bytes.
  if (!detail::is_valid_utf8(bytes)) return std::unexpected(PathError{PathError::NotUtf8{std::move(bytes)}});
  if (bytes.empty() || bytes.front() != '/') {
    return std::unexpected(PathError{PathError::NotAbsolute{std::move(bytes)}});
  }
  return AbsPath(std::move(bytes));
}

std::expected<AbsPath, PathError> AbsPath::from_bytes(std::string_view bytes) {
  return from_bytes(std::string(bytes));
}

// Compares pieces exactly as written, with no normalising. Example: "/srv/app/./x" under root
// "/srv/app" matches the pieces srv and app, cuts after "app" and leaves "/./x", which is trimmed
// to "x".
std::expected<RelPath, PathError> AbsPath::strip_root(const AbsPath& root) const {
  const std::vector<Piece> mine = pieces_of(text_);
  const std::vector<Piece> theirs = pieces_of(root.text_);
  bool contained = theirs.size() <= mine.size();
  for (std::size_t i = 0; contained && i < theirs.size(); ++i) {
    contained = piece_text(text_, mine[i]) == piece_text(root.text_, theirs[i]);
  }
  if (!contained) {
    return std::unexpected(PathError{PathError::NotContained{root.text_, text_}});
  }
  // After the matched pieces, or after the leading "/" when the root is "/".
  const std::size_t matched_end = theirs.empty() ? 1 : mine[theirs.size() - 1].end;
  return RelPath(std::string(trim_separators(std::string_view(text_).substr(matched_end))));
}

// Example: "/a/./b/../c" becomes "/a/c". When no pieces are left, as for "/..", the result is "/".
AbsPath AbsPath::normalized() const {
  std::string out;
  for (const std::string_view piece : normal_pieces(text_)) {
    out += '/';
    out += piece;
  }
  return AbsPath(out.empty() ? std::string("/") : std::move(out));
}

bool AbsPath::is_within(const AbsPath& root) const { return lexically_within(text_, root.text_); }

AbsPath AbsPath::join(const RelPath& more) const {
  if (more.empty()) return *this;
  // Adds a slash only when the text does not already end in one, so "/" joined with "x" gives
  // "/x".
  return AbsPath(text_.back() == '/' ? text_ + more.str() : text_ + "/" + more.str());
}

std::expected<AbsPath, PathError> AbsPath::join(std::string_view more) const {
  auto rel = RelPath::from_bytes(more);
  if (!rel) return std::unexpected(std::move(rel.error()));
  return join(*rel);
}

// Cuts after the second-to-last piece. Example: "/a/b/" gives "/a", "/a" gives "/", and "/" has no
// parent.
std::optional<AbsPath> AbsPath::parent() const {
  const std::vector<Piece> pieces = pieces_of(text_);
  if (pieces.empty()) return std::nullopt;
  if (pieces.size() == 1) return AbsPath("/");
  return AbsPath(text_.substr(0, pieces[pieces.size() - 2].end));
}

// "." pieces are already dropped, so "/a/." names "a". A trailing ".." names no file and gives
// none.
std::optional<std::string_view> AbsPath::file_name() const& {
  const std::vector<Piece> pieces = pieces_of(text_);
  if (pieces.empty()) return std::nullopt;
  const std::string_view last = piece_text(text_, pieces.back());
  if (last == "..") return std::nullopt;
  return last;
}

std::ostream& operator<<(std::ostream& os, const AbsPath& path) { return os << path.view(); }

}  // namespace vesk::paths
