// Handing the terminal to an editor for one file and taking it back: the
// full screen is left, the editor runs in the foreground with the terminal as
// its standard streams, and the full screen (raw mode, the modes, the mouse
// state the caller had) comes back with every cell repainted at the next
// present. The event loop stops reading the terminal while this runs: the
// editor's keys are its own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "terminal/full_screen.hpp"
#include "terminal/screen.hpp"
#include "terminal/terminal_error.hpp"

namespace vesk::tui {

inline constexpr const char* kEditorProgram = "vim";

// Blocks until the editor exits. Its exit status is not looked at; an editor
// that cannot be started is logged ("could not launch vim") and the full
// screen comes back all the same. Errors are those of leaving and re-entering
// the full screen.
std::expected<void, terminal::TerminalError> edit_in_terminal(terminal::Screen& screen, terminal::Tty tty,
                                                              bool mouse, const std::filesystem::path& path,
                                                              const std::string& program = kEditorProgram);

}  // namespace vesk::tui
