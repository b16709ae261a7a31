/*
 * Builds the user message and the debug form of each PathError by visiting its variant with one
 * lambda per alternative. Only NotUtf8 bytes pass through quote_bytes. Other texts enter the
 * message unquoted and enter the debug form through debug_text.
 */
#include "paths/path_error.hpp"

#include <fmt/format.h>

#include <ostream>

#include "paths/text_escape.hpp"
#include "support/overloaded.hpp"

namespace vesk::paths {

namespace {

// Texts in the debug form look like string literals; only the NotUtf8 bytes
// use the byte-wise quoting (which also escapes single quotes).
std::string debug_text(std::string_view text) { return detail::quote(text, false); }

}  // namespace

std::string quote_bytes(std::string_view bytes) { return detail::quote(bytes, true); }

// Texts are inserted raw, so quotes and newlines appear literally, and NotContained names the
// child before the root.
std::string PathError::message() const {
  return std::visit(
      support::Overloaded{
          [](const NotUtf8& e) { return fmt::format("path is not valid UTF-8: {}", quote_bytes(e.bytes)); },
          [](const NotAbsolute& e) { return fmt::format("expected an absolute path, got {}", e.text); },
          [](const NotRelative& e) { return fmt::format("expected a relative path, got {}", e.text); },
          [](const NotContained& e) {
            return fmt::format("{} is not contained under {}", e.child, e.root);
          },
      },
      value);
}

// Every text is quoted, so "tmp" shows as NotAbsolute("tmp"); the doubled braces print literal
// braces.
std::string PathError::debug() const {
  return std::visit(
      support::Overloaded{
          [](const NotUtf8& e) { return fmt::format("NotUtf8({})", quote_bytes(e.bytes)); },
          [](const NotAbsolute& e) { return fmt::format("NotAbsolute({})", debug_text(e.text)); },
          [](const NotRelative& e) { return fmt::format("NotRelative({})", debug_text(e.text)); },
          [](const NotContained& e) {
            return fmt::format("NotContained {{ root: {}, child: {} }}", debug_text(e.root),
                               debug_text(e.child));
          },
      },
      value);
}

// Streams the message, not the debug form.
std::ostream& operator<<(std::ostream& os, const PathError& error) { return os << error.message(); }

}  // namespace vesk::paths
