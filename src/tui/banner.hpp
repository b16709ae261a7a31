// The start-up banner: three lines with a small mascot, the version and the
// start-up time, a tagline, the working directory with the working tree's
// changed-line counts, and the numbers of tools and skills. The application
// shows it as a banner cell and builds it again once the counts arrive.
//
// The lines carry their own colour sequences (bright cyan, magenta, green and
// a reset); they are the only escape sequences the transcript holds on purpose.
// The screen escapes every control character it is given, so drawing turns a
// line into styled pieces with `styled` rather than writing it raw.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/style.hpp"

namespace vesk::tui::banner {

using DiffCounts = std::pair<std::uint64_t, std::uint64_t>;  // lines inserted, lines deleted

// Exactly three lines. `cwd` is shown with a leading home directory as "~".
std::vector<std::string> startup(std::string_view cwd, std::optional<std::chrono::nanoseconds> startup,
                                 std::optional<DiffCounts> diff, std::uint64_t tools, std::uint64_t skills);

// A banner line as pieces of text with their styles: the line starts in
// `base`, the three colour sequences of the banner change its foreground and
// the reset gives the terminal's default style, as on a terminal; anything
// else stays text, escape characters included.
std::vector<std::pair<std::string, terminal::Style>> styled(std::string_view line, terminal::Style base);

// The last run of ASCII digits before the first occurrence of `marker`, as a
// 64-bit number; none when the marker is missing, no digits come before it or
// they do not fit.
std::optional<std::uint64_t> number_before(std::string_view text, std::string_view marker);

// 1.5s, 231.456789ms, 12µs, 840ns: the largest unit that is at least 1, with
// every nonzero digit down to the nanosecond.
std::string precise_duration(std::chrono::nanoseconds duration);

// `dir` with the user's home directory at its start written "~".
std::string tilde(std::string_view dir, const std::optional<std::string>& home);

}  // namespace vesk::tui::banner
