// The control sequences with which the full-screen interface switches the
// terminal's modes on and off, in the order they are written.
#pragma once

#include <string_view>

namespace vesk::terminal::modes {

inline constexpr std::string_view kAlternateScreenOn = "\x1b[?1049h";
inline constexpr std::string_view kAlternateScreenOff = "\x1b[?1049l";
inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";
// Presses, drags, all motion, then the decimal and SGR coordinate forms.
inline constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1015l\x1b[?1006l";
inline constexpr std::string_view kMouseOffReversed = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
// With mouse reporting off, the wheel arrives as Up and Down keys.
inline constexpr std::string_view kAlternateScrollOn = "\x1b[?1007h";
inline constexpr std::string_view kAlternateScrollOff = "\x1b[?1007l";
inline constexpr std::string_view kCursorShow = "\x1b[?25h";

// Asks for the background colour; the answer arrives as a
// BackgroundColorEvent. Terminals that do not know the question stay silent,
// so it goes out followed by the device-attributes query, whose answer
// (a DeviceAttributesEvent) says no colour is coming any more.
inline constexpr std::string_view kBackgroundColorQuery = "\x1b]11;?\x1b\\";
inline constexpr std::string_view kDeviceAttributesQuery = "\x1b[c";
// Asks whether the terminal is ready; it answers (a StatusReportEvent) once
// it has read everything written before, so the answer tells how far behind
// a slow terminal is.
inline constexpr std::string_view kStatusQuery = "\x1b[5n";

// Everything leaving writes, in its order: what a signal handler writes
// when the process ends without the normal teardown.
inline constexpr std::string_view kTeardown =
    "\x1b[?1007l"
    "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1015l\x1b[?1006l"
    "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"
    "\x1b[?2004l"
    "\x1b[?1049l"
    "\x1b[?25h";

}  // namespace vesk::terminal::modes
