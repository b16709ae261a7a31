// How text from outside vesk (a model's reply, a vendor's error, a tool or
// file name) is shown on a terminal: each control character becomes a visible
// stand-in, so the text can neither move the cursor, retitle the window,
// write the clipboard nor ring the bell. The interface draws every cell
// through control_picture(); commands that write such text straight to a
// terminal use terminal_text() or, for text that streams, TerminalText.
#pragma once

#include <string>
#include <string_view>

namespace vesk::support {

// The embeddings, overrides and isolates of bidirectional text: a terminal
// that honours them shows the text around them in another order than it is
// read, so a line can look harmless and say something else.
constexpr bool is_direction_override(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The marks of bidirectional text (left-to-right, right-to-left, Arabic
// letter): zero-width format characters that ordinary right-to-left text
// carries. A mark only sets the direction of the characters beside it and
// reorders nothing beyond its run, so the interface draws it as the
// zero-width character it is.
constexpr bool is_direction_mark(char32_t cp) { return cp == 0x061C || cp == 0x200E || cp == 0x200F; }

// C0 controls, DEL, C1 controls (U+0080..U+009F) and the direction
// overrides. Inline: the interface asks this of every character it draws.
constexpr bool is_control_character(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && is_direction_override(cp));
}

// The stand-in of a control character: its picture (U+2400 onwards) for C0
// and DEL; the others have none and show as U+FFFD.
constexpr char32_t control_picture(char32_t cp) {
  if (cp < 0x20) return 0x2400 + cp;
  if (cp == 0x7F) return 0x2421;
  return 0xFFFD;
}

// `text` as a terminal should show it: control characters as their
// stand-ins, each ill-formed sequence (a stray 0x9b included) as one U+FFFD.
// Newlines and tabs are kept: they only lay out the lines.
std::string terminal_text(std::string_view text);

// terminal_text() for text that arrives in pieces. A character split between
// two pieces is held back until it is whole, so it is shown as itself rather
// than as two bad sequences.
class TerminalText {
 public:
  std::string feed(std::string_view piece);
  // What is still held back (the text ended inside a character), as U+FFFD.
  std::string finish();

 private:
  std::string held_;
};

}  // namespace vesk::support
