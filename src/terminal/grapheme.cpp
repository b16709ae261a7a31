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

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// A format character of no width (U+200B, U+2060, U+FEFF and the like) that
// would begin a cluster of its own: it shows nothing, so it takes no cell
// and is not sent. Terminals differ on whether such a character joins the
// cell before it or takes one itself; not sending it leaves nothing to differ on.
bool takes_no_cell(char32_t cp) {
  return width_of(cp) == 0 && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

// Walks the clusters of `text`, calling `start(begin, width, leading_space)`
// when one begins, `add(cp, end)` for each character it takes (the
// stand-in for a control character, U+FFFD for ill-formed bytes) and
// `widen(width)` when a later character makes it wider: the second regional
// indicator of a flag, which terminals draw one cell each. A character that
// takes no cell is `skip(begin, end)`. Offsets are into `text` as given, so
// callers can map clusters back to it.
template <typename Start, typename Add, typename Widen, typename Skip>
void walk(std::string_view text, Start start, Add add, Widen widen, Skip skip) {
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
    if (!joins && takes_no_cell(cp)) {
      skip(begin, pos);
      open = false;
      continue;
    }
    if (!joins) {
      const std::uint8_t w = width_of(cp);
      start(begin, w == 0 ? std::uint8_t{1} : w, w == 0);
    } else if (is_regional_indicator(previous) && is_regional_indicator(cp)) {
      widen(std::uint8_t{2});
    }
    add(cp, pos);
    previous = cp;
    open = true;
  }
}

bool printable_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::vector<Grapheme> graphemes(std::string_view text) {
  std::vector<Grapheme> out;
  walk(
      text,
      [&](std::size_t, std::uint8_t width, bool leading_space) {
        out.push_back(Grapheme{leading_space ? " " : "", width});
      },
      [&](char32_t cp, std::size_t) { support::utf8::append(out.back().text, cp); },
      [&](std::uint8_t width) { out.back().width = width; }, [](std::size_t, std::size_t) {});
  return out;
}

std::vector<ClusterSpan> cluster_spans(std::string_view text) {
  std::vector<ClusterSpan> out;
  walk(
      text,
      [&](std::size_t begin, std::uint8_t width, bool) {
        out.push_back(ClusterSpan{begin, begin, width});
      },
      [&](char32_t, std::size_t end) { out.back().end = end; }, [&](std::uint8_t width) { out.back().width = width; },
      [&](std::size_t begin, std::size_t end) {
        out.push_back(ClusterSpan{begin, end, 0});
      });
  return out;
}

std::size_t display_width(std::string_view text) {
  if (printable_ascii(text)) return text.size();
  std::size_t width = 0;
  std::uint8_t last = 0;
  walk(
      text,
      [&](std::size_t, std::uint8_t w, bool) {
        width += w;
        last = w;
      },
      [](char32_t, std::size_t) {},
      [&](std::uint8_t w) {
        width += w - last;
        last = w;
      },
      [](std::size_t, std::size_t) {});
  return width;
}

}  // namespace vesk::terminal
