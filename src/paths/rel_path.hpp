// RelPath: a path below some root, as valid UTF-8 text that does not begin
// with "/". The empty RelPath names the root itself. AbsPath::strip_root makes
// them for display (files named relative to the workspace).
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "paths/path_error.hpp"
#include "paths/plain_formatter.hpp"

namespace vesk::paths {

class RelPath {
 public:
  // The empty path: the root itself.
  RelPath() = default;

  // Bytes as the operating system gives them; NotUtf8 or NotRelative.
  static std::expected<RelPath, PathError> from_bytes(std::string&& bytes);
  static std::expected<RelPath, PathError> from_bytes(std::string_view bytes);
  static std::expected<RelPath, PathError> from_bytes(const char* bytes) {
    return from_bytes(std::string_view(bytes));
  }
  static std::expected<RelPath, PathError> try_from(std::string text) {
    return from_bytes(std::move(text));
  }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }

  // Lexical: "a" joined with "b" is "a/b"; ".." pieces are kept as they are.
  RelPath join(const RelPath& more) const;

  bool operator==(const RelPath&) const = default;
  auto operator<=>(const RelPath&) const = default;

 private:
  friend class AbsPath;
  explicit RelPath(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const RelPath& path);

}  // namespace vesk::paths

template <>
struct std::hash<vesk::paths::RelPath> {
  std::size_t operator()(const vesk::paths::RelPath& p) const noexcept {
    return std::hash<std::string_view>{}(p.view());
  }
};

template <>
struct fmt::formatter<vesk::paths::RelPath> : vesk::paths::detail::PlainFormatter {
  template <typename Context>
  auto format(const vesk::paths::RelPath& p, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", p.view());
  }
};
