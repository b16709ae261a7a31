#include "support/printable.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "support/control_pictures.hpp"
#include "support/utf8.hpp"

namespace vesk::support {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::for_each_character(
      text,
      [&out](char32_t c, std::string_view bytes) {
        if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\t') {
          out += "\\t";
        } else if (is_control_character(c) || is_direction_mark(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(bytes);
        }
      },
      [&out](std::string_view bytes) {
        // A lone byte of 0x80..0x9F is itself a C1 control to a terminal in
        // eight-bit mode, so no byte outside UTF-8 is passed on raw.
        for (char byte : bytes) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(byte));
      });
  return out;
}

}  // namespace vesk::support
