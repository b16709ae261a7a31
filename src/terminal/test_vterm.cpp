/*
 * Wraps a libvterm instance and its screen layer for tests: feed passes bytes to the emulator, and
 * at, cursor and dump read the screen back as Cell, Position and text. A property callback,
 * registered with the VtermScreen as user data, records cursor visibility and alternate-screen
 * changes into its fields. The emulator is freed with the object, which cannot be copied.
 */
#include "terminal/test_vterm.hpp"

#include <vterm.h>

#include "support/utf8.hpp"

namespace vesk::terminal::testing {

// A struct rather than a free function so VtermScreen's friend declaration lets it set the private
// flags.
struct VtermCallbacks {
  static int settermprop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<VtermScreen*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = value->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) self->alternate_screen_ = value->boolean != 0;
    return 1;
  }
};

namespace {

VTermScreenCallbacks make_callbacks() {
  VTermScreenCallbacks callbacks{};
  callbacks.settermprop = &VtermCallbacks::settermprop;
  return callbacks;
}
// Static storage, so the callbacks passed to vterm_screen_set_callbacks stay valid for every
// screen.
const VTermScreenCallbacks kCallbacks = make_callbacks();

// Default is tested per side, foreground or background; a default becomes Color{}, an indexed
// colour keeps its index, and anything else is read as RGB.
Color color_of(const VTermColor& c, bool background) {
  if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) return Color{};
  if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
  return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

}  // namespace

VtermScreen::VtermScreen(Size size) : vt_(vterm_new(size.rows, size.columns)), size_(size) {
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

VtermScreen::~VtermScreen() { vterm_free(vt_); }

void VtermScreen::feed(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

// size_ is updated too, so dump walks the new number of rows and columns.
void VtermScreen::resize(Size size) {
  size_ = size;
  vterm_set_size(vt_, size.rows, size.columns);
}

Cell VtermScreen::at(std::uint16_t column, std::uint16_t row) const {
  VTermScreenCell c{};
  vterm_screen_get_cell(screen_, VTermPos{row, column}, &c);
  Cell cell;
  // A cell marked this way comes back with an empty symbol and width 0, the right half of a wide
  // character in the terms of at's contract.
  if (c.chars[0] == 0xFFFFFFFF) {
    cell.symbol.clear();
    cell.width = 0;
  } else {
    cell.symbol.clear();
    // The base character and its combining characters, up to the first zero, are appended as
    // UTF-8; a cell with none becomes a single space.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
      support::utf8::append(cell.symbol, c.chars[i]);
    }
    if (cell.symbol.empty()) cell.symbol = " ";
    cell.width = static_cast<std::uint8_t>(c.width);
  }
  cell.style.fg = color_of(c.fg, false);
  cell.style.bg = color_of(c.bg, true);
  // Dim has no counterpart here and is never set; tests compare expected cells through
  // without_dim.
  cell.style.attrs = static_cast<std::uint8_t>((c.attrs.bold ? attr::kBold : 0) |
                                               (c.attrs.italic ? attr::kItalic : 0) |
                                               (c.attrs.underline ? attr::kUnderline : 0) |
                                               (c.attrs.reverse ? attr::kReverse : 0) |
                                               (c.attrs.strike ? attr::kCrossedOut : 0));
  return cell;
}

Position VtermScreen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return Position{static_cast<std::uint16_t>(pos.col), static_cast<std::uint16_t>(pos.row)};
}

std::string VtermScreen::dump() const {
  std::string out;
  // Example: a 2 by 3 screen showing ab on its first row gives "|ab |\n|   |\n".
  for (std::uint16_t row = 0; row < size_.rows; ++row) {
    out += '|';
    for (std::uint16_t column = 0; column < size_.columns; ++column) out += at(column, row).symbol;
    out += "|\n";
  }
  return out;
}

Cell without_dim(Cell cell) {
  cell.style.attrs &= static_cast<std::uint8_t>(~attr::kDim);
  return cell;
}

}  // namespace vesk::terminal::testing
