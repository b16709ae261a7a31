// Putting text on the clipboard through the terminal (OSC 52), which also
// reaches the local clipboard over a remote connection. The text travels in
// Base64, so nothing in it can act as a control sequence.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "terminal/backend.hpp"
#include "terminal/terminal_error.hpp"

namespace vesk::terminal {

// ESC "]52;c;" + Base64 of the bytes + BEL. No size limit.
std::string clipboard_sequence(std::string_view text);

// Writes clipboard_sequence(text) through `backend` in one write.
std::expected<void, TerminalError> copy_to_clipboard(Backend& backend, std::string_view text);

}  // namespace vesk::terminal
