// The one error of TOML parsing and configuration record reading: a fixed
// message, where in the text the fault lies, the keys that lead to it and, once
// the document reading attaches it, the text itself, so that render() can show
// the line with carets under the fault. Every configuration reader returns it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/toml_value.hpp"

namespace vesk::config::toml {

struct Error {
  Error() = default;
  explicit Error(std::string message, std::optional<Span> span = std::nullopt)
      : message(std::move(message)), span(span) {}

  // Composed where the fault is found and never changed afterwards.
  std::string message;
  // Once set, kept: inner positions win over outer ones.
  std::optional<Span> span;
  // Outermost key first; grows at its front on the way out.
  std::vector<std::string> key_path;
  // The whole document, attached by parse() and read_document().
  std::optional<std::string> document;

  // Gives the error this place when it has none yet.
  Error& at(Span place) &;
  Error&& at(Span place) &&;
  // Puts a key in front of the key path.
  Error& under(std::string_view key) &;
  Error&& under(std::string_view key) &&;

  // 1-based line and column (in characters) of the first byte of the span;
  // none without both a span and the document.
  struct LineColumn {
    std::size_t line;
    std::size_t column;
  };
  std::optional<LineColumn> line_column() const;

  // With a place and the document:
  //   TOML parse error at line 12, column 13
  //      |
  //   12 | keep_days = -1
  //      |             ^^
  //   invalid value: integer `-1`, expected u32
  // Otherwise the message and, when there is a key path, "in `a.b`".
  // Every line ends with a line feed.
  std::string render() const;
};

}  // namespace vesk::config::toml
