// Styled text for drawing: a Span is a text in one style, a Line a row of
// spans with a style of its own underneath them. TextStyle is a patch: it
// sets only what it names, so a span can add bold to whatever colours its
// line has. Drawing code builds these; paragraphs write them into a Buffer.
//
//   Line line{{Span{"Ran ", TextStyle::bold()}, Span{"ls -la", TextStyle::with_fg(colors::kDarkGray)}}};
//   draw_paragraph(buffer, area, {line});
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "terminal/style.hpp"

namespace vesk::terminal {

struct TextStyle {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::uint8_t add = 0;     // attribute bits (attr::) switched on
  std::uint8_t remove = 0;  // attribute bits switched off

  static TextStyle with_fg(Color c) { return TextStyle{c, std::nullopt, 0, 0}; }
  static TextStyle with_bg(Color c) { return TextStyle{std::nullopt, c, 0, 0}; }
  static TextStyle with(std::uint8_t attrs) { return TextStyle{std::nullopt, std::nullopt, attrs, 0}; }
  static TextStyle bold() { return with(attr::kBold); }

  // This style with `other` laid over it: colours `other` sets win, and an
  // attribute `other` adds is no longer removed (and the reverse).
  TextStyle patch(const TextStyle& other) const;
  TextStyle adding(std::uint8_t attrs) const { return patch(with(attrs)); }
  TextStyle removing(std::uint8_t attrs) const { return patch(TextStyle{std::nullopt, std::nullopt, 0, attrs}); }

  // The cell style that results from drawing with this over `base`.
  Style over(Style base) const;

  bool operator==(const TextStyle&) const = default;
};

// A style that sets the foreground only: the one most spans are drawn in.
inline TextStyle fg(Color c) { return TextStyle::with_fg(c); }

struct Span {
  std::string text;
  TextStyle style;
  bool operator==(const Span&) const = default;
};

struct Line {
  std::vector<Span> spans;
  TextStyle style;  // under every span

  Line() = default;
  Line(std::vector<Span> s, TextStyle st = {}) : spans(std::move(s)), style(st) {}
  // One unstyled span.
  static Line plain(std::string text, TextStyle style = {}) { return Line({Span{std::move(text), style}}); }

  // The spans' texts joined.
  std::string text() const;
  // Cells the line takes when drawn.
  std::size_t width() const;

  bool operator==(const Line&) const = default;
};

}  // namespace vesk::terminal
