#include "terminal/grapheme.hpp"

#include <utf8proc.h>

#include "support/utf8.hpp"

namespace vesk::terminal {
namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// C0 controls have pictures of their own (U+2400 onwards), DEL too; C1
// controls have none and show as the replacement character.
char32_t stand_in(char32_t cp) {
  if (cp < 0x20) return 0x2400 + cp;
  if (cp == 0x7F) return 0x2421;
  return 0xFFFD;
}

std::uint8_t width_of(char32_t cp) {
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w >= 2 ? 2 : static_cast<std::uint8_t>(w);
}

}  // namespace

std::vector<Grapheme> graphemes(std::string_view raw) {
  const std::string text = support::utf8::decode_lossy(raw);
  std::vector<Grapheme> out;
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  bool open = false;  // the last cluster may still take combining characters
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = support::utf8::decode_at(text, pos);
    const char32_t cp = decoded ? decoded->code_point : 0xFFFD;
    pos += decoded ? decoded->length : 1;
    if (is_control(cp)) {
      Grapheme g;
      support::utf8::append(g.text, stand_in(cp));
      out.push_back(std::move(g));
      open = false;
      continue;
    }
    if (!open) state = 0;
    const bool joins = open && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                                 static_cast<utf8proc_int32_t>(cp), &state);
    if (!joins) {
      Grapheme g;
      const std::uint8_t w = width_of(cp);
      if (w == 0) g.text.push_back(' ');
      g.width = w == 0 ? 1 : w;
      out.push_back(std::move(g));
    }
    support::utf8::append(out.back().text, cp);
    previous = cp;
    open = true;
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (const auto& g : graphemes(text)) width += g.width;
  return width;
}

}  // namespace vesk::terminal
