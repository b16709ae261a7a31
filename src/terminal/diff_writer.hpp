// The bytes that change a terminal's screen from one frame to the next: only
// cells that differ are written, with short cursor moves and only the
// attribute changes each needs. The Screen uses this; tests feed the bytes
// to a terminal emulator and compare what it shows with the frame.
#pragma once

#include <string>

#include "terminal/cell_buffer.hpp"

namespace vesk::terminal {

// Appends to `out` what turns a screen showing `before` into one showing
// `after`. Both have the same size. The terminal's attributes are expected
// at their defaults and are left there; the cursor ends wherever the last
// write left it.
void write_diff(const Buffer& before, const Buffer& after, std::string& out);

// The attribute sequence that changes the pen from `from` to `to` (nothing
// when they are equal).
void write_style_change(const Style& from, const Style& to, std::string& out);

// Moves the cursor to `at` (0-based) with an absolute position.
void write_cursor_move(Position at, std::string& out);

}  // namespace vesk::terminal
