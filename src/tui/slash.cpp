/*
 * Recognises slash commands in typed text and reads the /fast argument. parse takes the split from
 * slash_commands::command_words and rejects the line unless each UTF-8 character of the name is a
 * letter, a digit, "-", ":" or "_". service_tier maps one trimmed word to a queue, or to an error
 * naming the accepted words.
 */
#include "tui/slash.hpp"

#include <fmt/format.h>

#include "slash-commands/invocation.hpp"
#include "support/utf8.hpp"
#include "tui/text_fold.hpp"

namespace vesk::tui::slash {
namespace {

bool is_name_char(char32_t cp) {
  if (cp == U'-' || cp == U':' || cp == U'_') return true;
  return is_letter_or_digit(cp);
}

}  // namespace

std::optional<Parsed> parse(std::string_view text) {
  auto words = slash_commands::command_words(text);
  if (!words) return std::nullopt;
  for (std::size_t pos = 0; pos < words->name.size();) {
    auto decoded = support::utf8::decode_at(words->name, pos);
    // A malformed UTF-8 sequence in the name also rejects the whole line as a command.
    if (!decoded || !is_name_char(decoded->code_point)) return std::nullopt;
    pos += decoded->length;
  }
  return Parsed{words->name, words->args};
}

std::expected<ServiceTier, std::string> service_tier(std::string_view text) {
  const auto word = support::utf8::trim_white_space(text);
  // A blank argument is none_given, which set_tier turns into a toggle.
  if (word.empty()) return ServiceTier::none_given;
  if (word == "fast" || word == "priority") return ServiceTier::fast;
  if (word == "flex") return ServiceTier::flex;
  if (word == "off" || word == "standard" || word == "default" || word == "unset") return ServiceTier::standard;
  return std::unexpected(fmt::format("no such queue: `{}` — try fast, flex, or off", word));
}

}  // namespace vesk::tui::slash
