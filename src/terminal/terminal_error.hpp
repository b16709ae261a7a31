// TerminalError: why a terminal operation failed. The command layer adds
// where it happened; message() is the short text of the failure itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::terminal {

struct TerminalError {
  enum class Kind : std::uint8_t { io, not_a_terminal };
  Kind kind = Kind::io;
  std::string message;

  // "<what>: <system error text>" for a failed call that set errno.
  static TerminalError from_errno(std::string_view what, int error_number);

  bool operator==(const TerminalError&) const = default;
};

}  // namespace vesk::terminal
