// The light or dark look of the few things drawn in 24-bit colour (the shade
// behind the person's prompts and the tints of added and removed diff
// lines). Decided once per process: from VESK_THEME when it names a theme,
// else from the terminal's background colour when the terminal told us.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "terminal/style.hpp"

namespace vesk::tui::draw {

enum class Theme : std::uint8_t { dark, light };

struct Background {
  bool known = false;
  std::uint8_t r = 0, g = 0, b = 0;
  float luminance = 0.0F;
};

// A colour as the terminal reported it.
struct ReportedColor {
  enum class Kind : std::uint8_t { rgb, indexed, hsl };
  Kind kind = Kind::rgb;
  std::uint8_t r = 0, g = 0, b = 0;  // rgb
  std::uint8_t index = 0;            // indexed
  float h = 0, s = 0, l = 0;         // hsl: degrees, 0..1, 0..1
};

// The record for a reported colour (unknown for none).
Background background_from(const std::optional<ReportedColor>& color);
// The theme `VESK_THEME` names ("dark"/"light", any case), else the one the
// background suggests.
Theme theme_for(std::optional<std::string_view> env_value, const Background& background);

// The terminal's answer to the background query (terminal/modes.hpp),
// which the input decoder hands over as an event so it never reaches the
// input; none when the terminal answered the device-attributes query
// without it, or not in time. The first record wins.
void record_terminal_background(const std::optional<ReportedColor>& color);

// The recorded background; unknown when nothing was recorded before the
// first use.
const Background& terminal_background();
// Whether the terminal's answer (or the news that none is coming) was
// recorded. Until then drawing uses provisional colours and asks for
// neither value, which the first use would fix for good.
bool background_settled();
// The theme of this process, decided on first use.
Theme detect_theme();

// The shade behind a prompt for a theme and background.
terminal::Color prompt_shade(Theme theme, const Background& background);
terminal::Color added_tint(Theme theme);
terminal::Color removed_tint(Theme theme);

}  // namespace vesk::tui::draw
