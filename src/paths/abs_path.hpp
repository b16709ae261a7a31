// AbsPath: a file-system location as every component keeps it in its state —
// valid UTF-8 text beginning with "/". The check is made once, where a path
// enters vesk (working directory, home, configuration keys, options); the
// text is kept exactly as written (".", "..", "//" and a trailing "/" stay).
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "paths/path_error.hpp"
#include "paths/plain_formatter.hpp"
#include "paths/rel_path.hpp"

namespace vesk::paths {

class AbsPath {
 public:
  // No default: an AbsPath that nobody set must not quietly mean "/" (think
  // of a writable root). Use std::optional<AbsPath> for "maybe a path".

  // Bytes as the operating system gives them, owned or borrowed: NotUtf8 when
  // they are not valid UTF-8, NotAbsolute when empty or not starting with "/".
  static std::expected<AbsPath, PathError> from_bytes(std::string&& bytes);
  static std::expected<AbsPath, PathError> from_bytes(std::string_view bytes);
  static std::expected<AbsPath, PathError> from_bytes(const char* bytes) {
    return from_bytes(std::string_view(bytes));
  }
  // The same checks for a text (a std::string may hold any bytes, so UTF-8 is
  // checked here too).
  static std::expected<AbsPath, PathError> try_from(std::string text) {
    return from_bytes(std::move(text));
  }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

  // The part of this path below `root`, for naming files relative to the
  // workspace in texts. Pieces are compared as written: "." and empty pieces
  // are skipped but ".." is NOT resolved, so /w/../etc "strips" to ../etc.
  // This must never decide whether a path may be touched: use is_within.
  std::expected<RelPath, PathError> strip_root(const AbsPath& root) const;

  // Lexically normalised: empty and "." pieces dropped, ".." taking away the
  // piece before it and never climbing above "/", no trailing slash.
  // Symlinks are not looked at: resolve them first (realpath) when the path
  // comes from outside and must stay inside a root on disk.
  AbsPath normalized() const;

  // Whether the normalised path is the normalised root or below it, piece by
  // whole piece (/a/bc is not within /a/b): paths::lexically_within.
  bool is_within(const AbsPath& root) const;

  // Lexical joins; the result may leave this directory through ".." pieces.
  AbsPath join(const RelPath& more) const;
  // NotUtf8 or NotRelative for a text that is not a valid relative path
  // (an absolute text would otherwise replace this path altogether).
  std::expected<AbsPath, PathError> join(std::string_view more) const;

  // The path without its last piece (trailing "/" and "." pieces ignored);
  // none for "/". Lexical: the parent of /a/.. is /a.
  std::optional<AbsPath> parent() const;
  // The last piece; none for "/" and when the last piece is "..".
  // Views into this path's text, so not offered on a temporary.
  std::optional<std::string_view> file_name() const&;
  std::optional<std::string_view> file_name() const&& = delete;

  bool operator==(const AbsPath&) const = default;
  auto operator<=>(const AbsPath&) const = default;

 private:
  explicit AbsPath(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const AbsPath& path);

}  // namespace vesk::paths

template <>
struct std::hash<vesk::paths::AbsPath> {
  std::size_t operator()(const vesk::paths::AbsPath& p) const noexcept {
    return std::hash<std::string_view>{}(p.view());
  }
};

template <>
struct fmt::formatter<vesk::paths::AbsPath> : vesk::paths::detail::PlainFormatter {
  template <typename Context>
  auto format(const vesk::paths::AbsPath& p, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", p.view());
  }
};
