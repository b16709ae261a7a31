#include "terminal/grapheme.hpp"

#include <utf8proc.h>

#include "support/control_pictures.hpp"
#include "support/utf8.hpp"

namespace vesk::terminal {
namespace {

std::uint8_t width_of(char32_t cp) {
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w >= 2 ? 2 : static_cast<std::uint8_t>(w);
}

// Walks the clusters of `text`, calling `start(begin, width, leading_space)`
// when one begins and `add(cp, end)` for each character it takes (the
// stand-in for a control character, U+FFFD for ill-formed bytes). Offsets
// are into `text` as given, so callers can map clusters back to it.
template <typename Start, typename Add>
void walk(std::string_view text, Start start, Add add) {
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  bool open = false;  // the last cluster may still take combining characters
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = support::utf8::decode_at(text, pos);
    const std::size_t begin = pos;
    const char32_t cp = decoded ? decoded->code_point : 0xFFFD;
    pos += decoded ? decoded->length : support::utf8::invalid_run_length(text, pos);
    if (support::is_control_character(cp)) {
      start(begin, std::uint8_t{1}, false);
      add(support::control_picture(cp), pos);
      open = false;
      continue;
    }
    if (!open) state = 0;
    const bool joins = open && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                                 static_cast<utf8proc_int32_t>(cp), &state);
    if (!joins) {
      const std::uint8_t w = width_of(cp);
      start(begin, w == 0 ? std::uint8_t{1} : w, w == 0);
    }
    add(cp, pos);
    previous = cp;
    open = true;
  }
}

}  // namespace

std::vector<Grapheme> graphemes(std::string_view text) {
  std::vector<Grapheme> out;
  walk(
      text,
      [&](std::size_t, std::uint8_t width, bool leading_space) {
        out.push_back(Grapheme{leading_space ? " " : "", width});
      },
      [&](char32_t cp, std::size_t) { support::utf8::append(out.back().text, cp); });
  return out;
}

std::vector<ClusterSpan> cluster_spans(std::string_view text) {
  std::vector<ClusterSpan> out;
  walk(
      text,
      [&](std::size_t begin, std::uint8_t width, bool) { out.push_back(ClusterSpan{begin, begin, width}); },
      [&](char32_t, std::size_t end) { out.back().end = end; });
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  walk(
      text, [&](std::size_t, std::uint8_t w, bool) { width += w; }, [](char32_t, std::size_t) {});
  return width;
}

}  // namespace vesk::terminal
