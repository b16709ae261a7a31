// What the interface reads from typed text about slash commands: whether a
// submitted line is a command (its name and arguments), and the queue named
// after /fast. The table of commands itself is slash-commands/table.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::tui::slash {

struct Parsed {
  std::string_view name;
  std::string_view args;
};

// A slash command's name and arguments (views into `text`), or nothing when
// `text` is not a command: "/" then a word of letters, digits, "-", ":" or
// "_", ended by white space or the end of the text.
std::optional<Parsed> parse(std::string_view text);

enum class ServiceTier : std::uint8_t { fast, flex, standard, none_given };

// The argument of /fast.
std::expected<ServiceTier, std::string> service_tier(std::string_view text);

}  // namespace vesk::tui::slash
