/*
 * Checks pure formatting helpers: duration units, token counts, text shortening, subagent titles,
 * the choice of light or dark theme from a terminal background or a named override, and the shade
 * drawn behind the prompt.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tui/format_duration.hpp"
#include "tui/status_line.hpp"
#include "tui/theme.hpp"

namespace vesk::tui::draw {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, PicksTheUnitByWholeSeconds) {
  // The unit follows whole seconds. 9960ms has 9 whole seconds, so it uses the one-decimal form
  // and rounds to "10.0s". 10900ms has 10, so it uses whole seconds and drops the fraction, giving
  // "10s". Larger values show two units, such as minutes and seconds.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0.0s"},       {9960ms, "10.0s"},  {10900ms, "10s"},    {59s, "59s"},  {60s, "1m0s"},
      {3599s, "59m59s"},  {3600s, "1h0m"},    {86399s, "23h59m"}, {86400s, "1d0h"}, {90000s, "1d1h"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(format_duration(d), want) << d.count();
}

TEST(StatusText, TokensAndShortening) {
  // Counts below 10000 are shown as they are, and later ones in k with one decimal. 999999 still
  // shows "1000.0k", and M starts at 1,000,000.
  EXPECT_EQ(tokens(9999), "9999");
  EXPECT_EQ(tokens(10000), "10.0k");
  EXPECT_EQ(tokens(12345), "12.3k");
  EXPECT_EQ(tokens(999999), "1000.0k");
  EXPECT_EQ(tokens(1000000), "1.0M");

  // A cut that keeps whole words is taken when one fits, as "alpha…" within 10; otherwise the text
  // is cut hard, with the ellipsis counted within the width.
  EXPECT_EQ(shorten("alpha beta gamma", 10), "alpha…");
  EXPECT_EQ(shorten("abcdefghijkl", 5), "abcd…");
  EXPECT_EQ(shorten("short", 5), "short");
  EXPECT_EQ(shorten("anything", 0), "");
  EXPECT_EQ(subagent_title("fix the flaky tests in ci"), "fix the flaky");
}

TEST(Theme, LuminanceDecidesBetweenLightAndDark) {
  auto gray = [](std::uint8_t v) { return background_from(ReportedColor{ReportedColor::Kind::rgb, v, v, v}); };
  // The two gray levels give 153/256 and 154/256; the theme flips to light between them.
  EXPECT_FLOAT_EQ(gray(153).luminance, 0.59765625F);
  EXPECT_EQ(theme_for(std::nullopt, gray(153)), Theme::dark);
  EXPECT_FLOAT_EQ(gray(154).luminance, 0.6015625F);
  EXPECT_EQ(theme_for(std::nullopt, gray(154)), Theme::light);
  // With no reported background the theme is dark.
  EXPECT_EQ(theme_for(std::nullopt, Background{}), Theme::dark);

  // The override matches "light" in any case. " light" with a leading space is not recognised, so
  // the black background decides. "dark" wins even on white, and the unknown "blue" leaves the
  // choice to the white background.
  EXPECT_EQ(theme_for("LiGhT", Background{}), Theme::light);
  EXPECT_EQ(theme_for(" light", gray(0)), Theme::dark);
  EXPECT_EQ(theme_for("dark", gray(255)), Theme::dark);
  EXPECT_EQ(theme_for("blue", gray(255)), Theme::light);

  // White from the palette.
  ReportedColor white;
  white.kind = ReportedColor::Kind::indexed;
  white.index = 15;
  // A palette index, here 15, is also turned into a background that can count as light.
  EXPECT_EQ(theme_for(std::nullopt, background_from(white)), Theme::light);
}

TEST(Theme, PromptShade) {
  using terminal::Color;
  const Background gray100{true, 100, 100, 100, 0.39F};
  const Background gray40{true, 40, 40, 40, 0.15F};
  // With a known background, the light theme shades darker and the dark theme lighter (100 gives
  // 96 and 118). With no known background, fixed shades of 244 and 30 are used.
  EXPECT_EQ(prompt_shade(Theme::light, gray100), Color::rgb(96, 96, 96));
  EXPECT_EQ(prompt_shade(Theme::dark, gray100), Color::rgb(118, 118, 118));
  EXPECT_EQ(prompt_shade(Theme::light, gray40), Color::rgb(38, 38, 38));
  EXPECT_EQ(prompt_shade(Theme::dark, gray40), Color::rgb(65, 65, 65));
  EXPECT_EQ(prompt_shade(Theme::light, Background{}), Color::rgb(244, 244, 244));
  EXPECT_EQ(prompt_shade(Theme::dark, Background{}), Color::rgb(30, 30, 30));
}

}  // namespace
}  // namespace vesk::tui::draw
