// The scalar half of the TOML parser: strings, numbers, booleans and
// date-times, read from a cursor over the document. Internal to the parser
// (toml_parser.cpp), which handles keys, tables and arrays.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/toml_error.hpp"
#include "config/toml_value.hpp"

namespace vesk::config::toml::detail {

struct Cursor {
  std::string_view src;
  std::size_t pos = 0;
  std::optional<Error> error;

  bool at_end() const noexcept { return pos >= src.size(); }
  char peek(std::size_t ahead = 0) const noexcept {
    return pos + ahead < src.size() ? src[pos + ahead] : '\0';
  }
  bool starts_with(std::string_view s) const noexcept { return src.substr(pos).starts_with(s); }
  // Records the first fault; always returns false so callers can `return fail(...)`.
  bool fail(std::string message, Span span);
  bool fail_here(std::string message, std::size_t length = 1);
};

// A string starting at the cursor (which is on a quote): basic, literal, or,
// when `multiline` is allowed, their multi-line forms. Gives the text after
// escapes; the cursor ends after the closing quotes.
std::optional<std::string> scan_string(Cursor& c, bool multiline);

// A value that is none of string, array or inline table: a boolean, number or
// date-time. Fails with "expected a value" when nothing of the kind starts here.
std::optional<Value> scan_scalar(Cursor& c);

}  // namespace vesk::config::toml::detail
