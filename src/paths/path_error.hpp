// PathError: why a text could not become an AbsPath or RelPath, or why a path
// is not below a root. Callers wrap it into their own errors (configuration,
// workspace, credentials); message() stays the innermost text.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "paths/plain_formatter.hpp"

namespace vesk::paths {

enum class PathErrorKind { NotUtf8, NotAbsolute, NotRelative, NotContained };

struct PathError {
  struct NotUtf8 {
    std::string bytes;  // the raw bytes as given
    bool operator==(const NotUtf8&) const = default;
  };
  struct NotAbsolute {
    std::string text;
    bool operator==(const NotAbsolute&) const = default;
  };
  struct NotRelative {
    std::string text;
    bool operator==(const NotRelative&) const = default;
  };
  struct NotContained {
    std::string root;
    std::string child;
    bool operator==(const NotContained&) const = default;
  };

  // Alternatives in the order of PathErrorKind.
  std::variant<NotUtf8, NotAbsolute, NotRelative, NotContained> value;

  PathErrorKind kind() const { return static_cast<PathErrorKind>(value.index()); }

  // "expected an absolute path, got tmp", "/wx is not contained under /w", ...
  std::string message() const;
  // NotAbsolute("tmp"), NotContained { root: "/w", child: "/x" }, ...
  std::string debug() const;

  bool operator==(const PathError&) const = default;
};

// The bytes in double quotes, valid UTF-8 runs shown as characters with
// escapes and every other byte as \xHH: "/tmp/\xFFx".
std::string quote_bytes(std::string_view bytes);

std::ostream& operator<<(std::ostream& os, const PathError& error);

}  // namespace vesk::paths

// "{}" gives the message, "{:?}" the debug form.
template <>
struct fmt::formatter<vesk::paths::PathError> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Context>
  auto format(const vesk::paths::PathError& error, Context& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", debug ? error.debug() : error.message());
  }
};
