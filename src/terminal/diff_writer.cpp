#include "terminal/diff_writer.hpp"

#include <optional>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::terminal {
namespace {

struct AttrCode {
  std::uint8_t bit;
  int code;
};
constexpr AttrCode kAttrCodes[] = {
    {attr::kBold, 1},    {attr::kDim, 2},        {attr::kItalic, 3},
    {attr::kUnderline, 4}, {attr::kReverse, 7}, {attr::kCrossedOut, 9},
};

void color_params(const Color& c, bool background, std::string& params) {
  const int base = background ? 40 : 30;
  if (!params.empty()) params.push_back(';');
  switch (c.kind) {
    case Color::Kind::terminal_default:
      fmt::format_to(std::back_inserter(params), "{}", base + 9);
      break;
    case Color::Kind::indexed:
      if (c.index < 8) {
        fmt::format_to(std::back_inserter(params), "{}", base + c.index);
      } else if (c.index < 16) {
        fmt::format_to(std::back_inserter(params), "{}", base + 60 + c.index - 8);
      } else {
        fmt::format_to(std::back_inserter(params), "{};5;{}", base + 8, c.index);
      }
      break;
    case Color::Kind::rgb:
      fmt::format_to(std::back_inserter(params), "{};2;{};{};{}", base + 8, c.r, c.g, c.b);
      break;
  }
}

}  // namespace

void write_style_change(const Style& from, const Style& to, std::string& out) {
  if (from == to) return;
  std::string params;
  Style pen = from;
  // Attributes are switched off by a reset: the separate off codes are not
  // independent (one code ends both bold and dim), so a reset is simpler and
  // rarely longer.
  if ((from.attrs & ~to.attrs) != 0) {
    params = "0";
    pen = Style{};
  }
  for (const auto& a : kAttrCodes) {
    if ((to.attrs & a.bit) != 0 && (pen.attrs & a.bit) == 0) {
      if (!params.empty()) params.push_back(';');
      fmt::format_to(std::back_inserter(params), "{}", a.code);
    }
  }
  if (pen.fg != to.fg) color_params(to.fg, false, params);
  if (pen.bg != to.bg) color_params(to.bg, true, params);
  if (params.empty()) return;
  fmt::format_to(std::back_inserter(out), "\x1b[{}m", params);
}

void write_cursor_move(Position at, std::string& out) {
  if (at.column == 0 && at.row == 0) {
    out += "\x1b[H";
  } else {
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", at.row + 1, at.column + 1);
  }
}

void write_diff(const Buffer& before, const Buffer& after, std::string& out) {
  const Size size = after.size();
  // Where the cursor stands, when known. After writing into the last column
  // it is not known: terminals differ in how they hold the pending wrap.
  std::optional<Position> cursor;
  Style pen;
  for (std::uint16_t row = 0; row < size.rows; ++row) {
    // Terminals disagree on the width of a cluster of several code points (a
    // skin tone, a joined family): after one, the cursor is placed again and
    // the rest of the row is written even where unchanged, as a terminal that
    // drew the cluster wider covered some of it. Only the cluster itself can
    // then show otherwise.
    bool unsure = false;
    for (std::uint16_t column = 0; column < size.columns; ++column) {
      const Cell& cell = after.at(column, row);
      if (cell.width == 0 || (!unsure && cell == before.at(column, row))) continue;
      if (!cursor || cursor->row != row || cursor->column > column) {
        write_cursor_move({column, row}, out);
      } else if (cursor->column < column) {
        const int gap = column - cursor->column;
        if (gap == 1) {
          out += "\x1b[C";
        } else {
          fmt::format_to(std::back_inserter(out), "\x1b[{}C", gap);
        }
      }
      write_style_change(pen, cell.style, out);
      pen = cell.style;
      out += cell.symbol;
      const unsigned next = unsigned{column} + cell.width;
      const bool several = support::utf8::count_chars(cell.symbol) > 1;
      unsure = unsure || several;
      cursor = next < size.columns && !several
                   ? std::optional<Position>(Position{static_cast<std::uint16_t>(next), row})
                   : std::nullopt;
    }
  }
  write_style_change(pen, Style{}, out);
}

}  // namespace vesk::terminal
