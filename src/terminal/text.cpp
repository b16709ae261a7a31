/*
 * Combines text styles and measures lines: patch lays one TextStyle over another, over applies one
 * to a cell Style, and Line joins its spans' texts for width.
 */
#include "terminal/text.hpp"

#include "terminal/grapheme.hpp"

namespace vesk::terminal {

TextStyle TextStyle::patch(const TextStyle& other) const {
  TextStyle out = *this;
  if (other.fg) out.fg = other.fg;
  if (other.bg) out.bg = other.bg;
  // Example: this adds bold and removes italic, other removes bold; add becomes 0 and remove
  // becomes bold|italic.
  out.add = static_cast<std::uint8_t>((add & ~other.remove) | other.add);
  out.remove = static_cast<std::uint8_t>((remove & ~other.add) | other.remove);
  return out;
}

Style TextStyle::over(Style base) const {
  if (fg) base.fg = *fg;
  if (bg) base.bg = *bg;
  base.attrs = static_cast<std::uint8_t>((base.attrs & ~remove) | add);
  return base;
}

std::string Line::text() const {
  std::string out;
  for (const auto& span : spans) out += span.text;
  return out;
}

std::size_t Line::width() const {
  // Measured over the joined text: a cluster can run across two spans.
  return display_width(text());
}

}  // namespace vesk::terminal
