// RFC 3339 time texts in both directions.
//
// format_rfc3339 writes the form every vesk file uses for a moment in time (the
// transcript's `at`, metadata, listings): UTC, offset "+00:00", and a fraction
// only as long as it needs to be. parse_rfc3339 reads any RFC 3339 text back.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vesk::support {

struct TimeError {
  std::string message;
};

// YYYY-MM-DDTHH:MM:SS, then ".mmm", ".uuuuuu" or ".nnnnnnnnn" (the shortest of
// the three that is exact, and nothing when the fraction is zero), then
// "+00:00" — never "Z", so texts written by vesk stay byte-for-byte stable.
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// The current time in that form.
std::string now_rfc3339();

// Accepts "T", "t" or a space between date and time, 1 to 9 fraction digits,
// and "Z", "z" or a numeric offset. A leap second (":60") counts as the first
// second of the next minute. Times the clock cannot hold are refused.
std::expected<std::chrono::system_clock::time_point, TimeError> parse_rfc3339(
    std::string_view text);

}  // namespace vesk::support
