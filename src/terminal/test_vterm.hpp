// VtermScreen: a terminal emulator (libvterm) for tests. Feed it the bytes a
// component wrote and read back the screen they produce, cell by cell, in
// the terms of our own Cell.
#pragma once

#include <string>
#include <string_view>

#include "terminal/cell_buffer.hpp"

struct VTerm;
struct VTermScreen;

namespace vesk::terminal::testing {

class VtermScreen {
 public:
  explicit VtermScreen(Size size);
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  void feed(std::string_view bytes);
  void resize(Size size);

  // The cell as a Cell: its characters as UTF-8 (" " when empty), width 0
  // for the right half of a wide character, and the attributes we draw with.
  // libvterm does not keep the dim attribute, so it is always off here.
  Cell at(std::uint16_t column, std::uint16_t row) const;
  Position cursor() const;
  bool cursor_visible() const { return cursor_visible_; }
  bool alternate_screen() const { return alternate_screen_; }

  // Rows as plain text, for failure messages.
  std::string dump() const;

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  Size size_;
  bool cursor_visible_ = true;
  bool alternate_screen_ = false;

  friend struct VtermCallbacks;
};

// `frame` with dim taken out, the way VtermScreen reads it back.
Cell without_dim(Cell cell);

}  // namespace vesk::terminal::testing
