#include "tui/slash.hpp"

#include <fmt/format.h>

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
  if (text.size() < 2 || text.front() != '/') return std::nullopt;
  std::size_t pos = 1;
  while (pos < text.size()) {
    auto decoded = support::utf8::decode_at(text, pos);
    if (!decoded) return std::nullopt;
    if (support::utf8::is_white_space(decoded->code_point)) break;
    if (!is_name_char(decoded->code_point)) return std::nullopt;
    pos += decoded->length;
  }
  if (pos == 1) return std::nullopt;
  return Parsed{text.substr(1, pos - 1), support::utf8::trim_white_space_start(text.substr(pos))};
}

std::expected<ServiceTier, std::string> service_tier(std::string_view text) {
  const auto word = support::utf8::trim_white_space(text);
  if (word.empty()) return ServiceTier::none_given;
  if (word == "fast" || word == "priority") return ServiceTier::fast;
  if (word == "flex") return ServiceTier::flex;
  if (word == "off" || word == "standard" || word == "default" || word == "unset") return ServiceTier::standard;
  return std::unexpected(fmt::format("no such queue: `{}` — try fast, flex, or off", word));
}

}  // namespace vesk::tui::slash
