/*
 * Builds a TerminalError from an errno value: the system's message with its first letter lowered,
 * prefixed by what failed, with kind not_a_terminal only for ENOTTY.
 */
#include "terminal/terminal_error.hpp"

#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace vesk::terminal {

TerminalError TerminalError::from_errno(std::string_view what, int error_number) {
  std::string text = std::generic_category().message(error_number);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  const Kind kind = error_number == ENOTTY ? Kind::not_a_terminal : Kind::io;
  return TerminalError{kind, fmt::format("{}: {}", what, text)};
}

}  // namespace vesk::terminal
