// Styled lines as text for golden comparisons in tests: each span is shown
// as its text, wrapped in a short tag of its style when it has one
// ("[fg3,b:…]" foreground 3 bold), and a line's own style as a leading tag.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "terminal/text.hpp"

namespace vesk::tui::draw::golden {

inline std::string color(const terminal::Color& c) {
  using K = terminal::Color::Kind;
  if (c.kind == K::indexed) return fmt::format("{}", c.index);
  if (c.kind == K::rgb) return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
  return "d";
}

inline std::string tag(const terminal::TextStyle& s) {
  std::string t;
  if (s.fg) t += "fg" + color(*s.fg);
  if (s.bg) t += (t.empty() ? "" : ",") + std::string("bg") + color(*s.bg);
  if (s.add & terminal::attr::kBold) t += ",b";
  if (s.add & terminal::attr::kItalic) t += ",i";
  if (s.add & terminal::attr::kUnderline) t += ",u";
  if (s.add & terminal::attr::kCrossedOut) t += ",x";
  if (!t.empty() && t[0] == ',') t.erase(0, 1);
  return t;
}

inline std::string show(const terminal::Line& line) {
  std::string out;
  if (auto t = tag(line.style); !t.empty()) out += "{" + t + "}";
  for (const auto& s : line.spans) {
    auto t = tag(s.style);
    out += t.empty() ? "<" + s.text + ">" : "[" + t + ":" + s.text + "]";
  }
  return out;
}

inline std::vector<std::string> show(const std::vector<terminal::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(show(l));
  return out;
}

}  // namespace vesk::tui::draw::golden
