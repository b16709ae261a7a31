/*
 * Turns the terminal's reported background into an RGB record with a luminance, and picks the
 * light or dark theme from VESK_THEME or that luminance. The background is fixed by one
 * std::call_once shared by record_terminal_background and terminal_background, whichever runs
 * first, and settled tells that this happened. detect_theme keeps its first answer in a static, so
 * a later report never changes the theme.
 */
#include "tui/theme.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace vesk::tui::draw {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// Maps a 256-colour index to RGB: 16 base colours, then a 6×6×6 cube, then 24 grays. Example: 196
// gives c=180 and levels 5,0,0, so (255,0,0); 232 gives gray 8 and 255 gives 238.
Rgb palette(std::uint8_t i) {
  static constexpr std::array<Rgb, 16> kBase{{{0, 0, 0},
                                             {128, 0, 0},
                                             {0, 128, 0},
                                             {128, 128, 0},
                                             {0, 0, 128},
                                             {128, 0, 128},
                                             {0, 128, 128},
                                             {192, 192, 192},
                                             {128, 128, 128},
                                             {255, 0, 0},
                                             {0, 255, 0},
                                             {255, 255, 0},
                                             {0, 0, 255},
                                             {255, 0, 255},
                                             {0, 255, 255},
                                             {255, 255, 255}}};
  if (i < 16) return kBase[i];
  if (i < 232) {
    const int c = i - 16;
    auto level = [](int v) { return static_cast<std::uint8_t>(v == 0 ? 0 : 55 + 40 * v); };
    return {level(c / 36), level((c / 6) % 6), level(c % 6)};
  }
  const auto gray = static_cast<std::uint8_t>(8 + 10 * (i - 232));
  return {gray, gray, gray};
}

Rgb from_hsl(float h, float s, float l) {
  const float c = (1 - std::fabs(2 * l - 1)) * s;
  // Wraps any hue into 0..360 before picking the sector, so -120 becomes 240 and hp 4.
  const float hp = std::fmod(std::fmod(h, 360.0F) + 360.0F, 360.0F) / 60.0F;
  const float x = c * (1 - std::fabs(std::fmod(hp, 2.0F) - 1));
  float r = 0, g = 0, b = 0;
  if (hp < 1) r = c, g = x;
  else if (hp < 2) r = x, g = c;
  else if (hp < 3) g = c, b = x;
  else if (hp < 4) g = x, b = c;
  else if (hp < 5) r = x, b = c;
  else r = c, b = x;
  const float m = l - c / 2;
  auto to8 = [&](float v) { return static_cast<std::uint8_t>(std::clamp(std::round((v + m) * 255), 0.0F, 255.0F)); };
  return {to8(r), to8(g), to8(b)};
}

std::uint8_t shade(std::uint8_t c, Theme theme) {
  // Light darkens by 4%, dark blends 12% towards 255. Example: black in the dark theme gives 30.6,
  // cut to 30; white in the light theme gives 244.8, cut to 244.
  const float v = theme == Theme::light ? static_cast<float>(c) * 0.96F : static_cast<float>(c) * 0.88F + 30.6F;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
}

std::once_flag background_once;
Background background_value;
std::atomic<bool> settled{false};

}  // namespace

Background background_from(const std::optional<ReportedColor>& color) {
  if (!color) return {};
  Rgb rgb{};
  switch (color->kind) {
    case ReportedColor::Kind::rgb: rgb = {color->r, color->g, color->b}; break;
    case ReportedColor::Kind::indexed: rgb = palette(color->index); break;
    case ReportedColor::Kind::hsl: rgb = from_hsl(color->h, color->s, color->l); break;
  }
  Background out{true, rgb.r, rgb.g, rgb.b, 0.0F};
  // The weights sum to 1 and channels are divided by 256, so white gives about 0.996 and black 0.
  out.luminance = 0.2627F * static_cast<float>(rgb.r) / 256.0F + 0.678F * static_cast<float>(rgb.g) / 256.0F +
                  0.0593F * static_cast<float>(rgb.b) / 256.0F;
  return out;
}

Theme theme_for(std::optional<std::string_view> env_value, const Background& background) {
  // A value that is not valid UTF-8, or names neither theme, falls back to the background; an
  // unknown background means dark.
  if (env_value && support::utf8::is_valid(*env_value)) {
    const std::string lower = support::ascii::lower(*env_value);
    if (lower == "dark") return Theme::dark;
    if (lower == "light") return Theme::light;
  }
  return background.known && background.luminance > 0.6F ? Theme::light : Theme::dark;
}

void record_terminal_background(const std::optional<ReportedColor>& color) {
  // A second report is ignored, as is one arriving after terminal_background already fixed the
  // unknown value.
  std::call_once(background_once, [&] { background_value = background_from(color); });
  settled.store(true);
}

const Background& terminal_background() {
  // The empty call_once locks in whatever was recorded, unknown if nothing was, so later reports
  // cannot change it.
  std::call_once(background_once, [] {});
  settled.store(true);
  return background_value;
}

bool background_settled() { return settled.load(); }

Theme detect_theme() {
  static const Theme theme = [] {
    const char* env = std::getenv("VESK_THEME");
    return theme_for(env ? std::optional<std::string_view>(env) : std::nullopt, terminal_background());
  }();
  return theme;
}

terminal::Color prompt_shade(Theme theme, const Background& background) {
  const std::uint8_t base = theme == Theme::light ? 255 : 0;
  // Without a known background the shade starts from white for light and black for dark.
  const Rgb c = background.known ? Rgb{background.r, background.g, background.b} : Rgb{base, base, base};
  return terminal::Color::rgb(shade(c.r, theme), shade(c.g, theme), shade(c.b, theme));
}

terminal::Color added_tint(Theme theme) {
  return theme == Theme::light ? terminal::Color::rgb(230, 255, 236) : terminal::Color::rgb(20, 46, 26);
}

terminal::Color removed_tint(Theme theme) {
  return theme == Theme::light ? terminal::Color::rgb(255, 235, 233) : terminal::Color::rgb(56, 24, 24);
}

}  // namespace vesk::tui::draw
