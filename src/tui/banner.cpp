/*
 * Builds the three start-up banner lines and reads them back as styled pieces. startup wraps parts
 * of the lines in the colour sequences defined below; it formats the start-up time with
 * precise_duration and shortens the working directory with tilde. styled scans a line for exactly
 * those sequences, turning each into a foreground colour or a reset and keeping every other byte
 * as text. number_before pulls a count out of free text. A build without VESK_VERSION stops at the
 * #error.
 */
#include "tui/banner.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "config/resolve.hpp"

#ifndef VESK_VERSION
#error "VESK_VERSION must be defined by the build"
#endif

namespace vesk::tui::banner {

namespace {

constexpr std::string_view kMascotTop = " ▗▄▄▖  ";
constexpr std::string_view kMascotBottom = "▝▀▀▀▘  ";
constexpr std::string_view kCyan = "\x1b[96m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kReset = "\x1b[0m";

// `whole` and a fraction of `digits` decimal places without trailing zeros.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  if (fraction == 0) return fmt::format("{}{}", whole, unit);
  // Zero-padding to `digits` places keeps the leading zeros before the trailing ones are trimmed.
  // For 3s plus 20ns the fraction 20 becomes "000000020", then "00000002", giving "3.00000002s".
  auto text = fmt::format("{:0{}}", fraction, digits);
  while (text.ends_with('0')) text.pop_back();
  return fmt::format("{}.{}{}", whole, text, unit);
}

}  // namespace

std::string precise_duration(std::chrono::nanoseconds duration) {
  // Negative durations clamp to 0 and print "0ns". 231456789ns takes the millisecond branch as 231
  // and 456789, giving "231.456789ms".
  auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

std::string tilde(std::string_view dir, const std::optional<std::string>& home) {
  if (!home || home->empty() || *home == "/") return std::string(dir);
  std::string_view prefix = *home;
  while (prefix.size() > 1 && prefix.ends_with('/')) prefix.remove_suffix(1);
  if (dir == prefix) return "~";
  // A '/' must follow the prefix, so "/home/anna/x" does not count as being under "/home/ann".
  if (dir.starts_with(prefix) && dir.size() > prefix.size() && dir[prefix.size()] == '/') {
    return fmt::format("~{}", dir.substr(prefix.size()));
  }
  return std::string(dir);
}

std::vector<std::string> startup(std::string_view cwd, std::optional<std::chrono::nanoseconds> startup,
                                 std::optional<DiffCounts> diff, std::uint64_t tools, std::uint64_t skills) {
  auto dir = tilde(cwd, config::user_home_dir());
  if (diff) dir = fmt::format("{}  +{} -{}", dir, diff->first, diff->second);

  auto first = fmt::format("{}vesk v{}", kMascotTop, VESK_VERSION);
  if (startup) first += fmt::format(" {}{}{}", kGreen, precise_duration(*startup), kReset);

  auto second = fmt::format("{}▐▘{}◕‿◕{}▘{} any model, one workflow", kCyan, kMagenta, kCyan, kReset);

  auto third = fmt::format("{}{}", kMascotBottom, dir);
  std::vector<std::string> counts;
  if (tools != 0) counts.push_back(fmt::format("Tools ({})", tools));
  if (skills != 0) counts.push_back(fmt::format("Skills ({})", skills));
  // Zero counts are left out, so no extra gaps appear; with both present the end reads "Tools (9)
  // Skills (2)".
  if (!counts.empty()) third += fmt::format("  {}", fmt::join(counts, "  "));

  return {std::move(first), std::move(second), std::move(third)};
}

std::vector<std::pair<std::string, terminal::Style>> styled(std::string_view line, terminal::Style base) {
  struct Switch {
    std::string_view sequence;
    std::optional<terminal::Color> colour;  // none: the reset
  };
  // Indexes 14, 13 and 10 are the bright cyan, magenta and green of the 16-colour palette, the
  // same colours that SGR 96, 95 and 92 select.
  static constexpr Switch kSwitches[] = {{kCyan, terminal::Color::indexed(14)},
                                         {kMagenta, terminal::Color::indexed(13)},
                                         {kGreen, terminal::Color::indexed(10)},
                                         {kReset, std::nullopt}};
  std::vector<std::pair<std::string, terminal::Style>> out;
  auto style = base;
  std::string text;
  auto flush = [&] {
    // Empty text is never pushed, so adjacent sequences, or a sequence at the end of the line, add
    // no piece.
    if (!text.empty()) out.emplace_back(std::exchange(text, {}), style);
  };
  std::size_t pos = 0;
  while (pos < line.size()) {
    bool switched = false;
    for (const auto& sw : kSwitches) {
      // Every byte position is checked against the sequences, and none of them is a prefix of
      // another, so at most one can match.
      if (line.substr(pos).starts_with(sw.sequence)) {
        flush();
        // A reset leaves the terminal's own colours, as it does on a terminal.
        style = sw.colour ? base : terminal::Style{};
        // A colour keeps the rest of `base` and replaces only its foreground.
        if (sw.colour) style.fg = *sw.colour;
        pos += sw.sequence.size();
        switched = true;
        break;
      }
    }
    // Bytes that start no sequence are copied one by one, so multi-byte characters and other
    // escapes reach the same text piece intact.
    if (!switched) text.push_back(line[pos++]);
  }
  flush();
  return out;
}

std::optional<std::uint64_t> number_before(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto before = text.substr(0, at);
  auto end = before.find_last_of("0123456789");
  if (end == std::string_view::npos) return std::nullopt;
  // The scan walks back from the last digit before the marker to the first non-digit. In " 3 files
  // changed, 10 insertions(+), 2 deletions(-)" with "deletion", this yields "2".
  auto start = before.find_last_not_of("0123456789", end);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::uint64_t value = 0;
  auto digits = before.substr(start, end + 1 - start);
  auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A digit run too large for 64 bits makes from_chars fail with result_out_of_range, so the
  // result is none.
  if (error != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace vesk::tui::banner
