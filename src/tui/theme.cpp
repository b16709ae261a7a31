#include "tui/theme.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/utf8.hpp"

namespace vesk::tui::draw {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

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

std::optional<unsigned> hex_component(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char ch : digits) {
    v <<= 4;
    if (ch >= '0' && ch <= '9') v |= static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f') v |= static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F') v |= static_cast<unsigned>(ch - 'A' + 10);
    else return std::nullopt;
  }
  // Scale to 8 bits whatever the number of digits.
  const unsigned max = (1U << (4 * digits.size())) - 1;
  return (v * 255 + max / 2) / max;
}

std::uint8_t shade(std::uint8_t c, Theme theme) {
  const float v = theme == Theme::light ? static_cast<float>(c) * 0.96F : static_cast<float>(c) * 0.88F + 30.6F;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
}

std::once_flag background_once;
Background background_value;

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
  out.luminance = 0.2627F * static_cast<float>(rgb.r) / 256.0F + 0.678F * static_cast<float>(rgb.g) / 256.0F +
                  0.0593F * static_cast<float>(rgb.b) / 256.0F;
  return out;
}

Theme theme_for(std::optional<std::string_view> env_value, const Background& background) {
  if (env_value && support::utf8::is_valid(*env_value)) {
    std::string lower(*env_value);
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    if (lower == "dark") return Theme::dark;
    if (lower == "light") return Theme::light;
  }
  return background.known && background.luminance > 0.6F ? Theme::light : Theme::dark;
}

std::optional<ReportedColor> parse_background_reply(std::string_view reply) {
  const auto at = reply.find("rgb:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + 4);
  const auto end = rest.find_first_not_of("0123456789abcdefABCDEF/");
  rest = rest.substr(0, end);
  std::array<unsigned, 3> parts{};
  for (int i = 0; i < 3; ++i) {
    const auto slash = rest.find('/');
    if ((i < 2) != (slash != std::string_view::npos)) return std::nullopt;
    const auto piece = hex_component(rest.substr(0, slash));
    if (!piece) return std::nullopt;
    parts[static_cast<std::size_t>(i)] = *piece;
    rest = i < 2 ? rest.substr(slash + 1) : std::string_view{};
  }
  ReportedColor c;
  c.r = static_cast<std::uint8_t>(parts[0]);
  c.g = static_cast<std::uint8_t>(parts[1]);
  c.b = static_cast<std::uint8_t>(parts[2]);
  return c;
}

void query_terminal_background(int fd, int timeout_ms) {
  std::call_once(background_once, [&] {
    // The background question, then a device-attributes question every
    // terminal answers: its reply ends our wait without the full timeout
    // on terminals that ignore the first.
    static constexpr std::string_view kAsk = "\x1b]11;?\x1b\\\x1b[c";
    if (::write(fd, kAsk.data(), kAsk.size()) != static_cast<ssize_t>(kAsk.size())) return;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      // Done once the attributes reply (ESC [ ? … c) has arrived.
      const auto da = got.find("\x1b[?");
      if (da != std::string::npos && got.find('c', da) != std::string::npos) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || got.size() > 4096) break;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    background_value = background_from(parse_background_reply(got));
  });
}

const Background& terminal_background() {
  std::call_once(background_once, [] {});
  return background_value;
}

Theme detect_theme() {
  static const Theme theme = [] {
    const char* env = std::getenv("VESK_THEME");
    return theme_for(env ? std::optional<std::string_view>(env) : std::nullopt, terminal_background());
  }();
  return theme;
}

terminal::Color prompt_shade(Theme theme, const Background& background) {
  const std::uint8_t base = theme == Theme::light ? 255 : 0;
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
