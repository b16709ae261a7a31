#include "support/printable.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "support/utf8.hpp"

namespace vesk::support {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = utf8::decode_at(text, pos);
    if (!decoded) {
      // A lone byte of 0x80..0x9F is itself a C1 control to a terminal in
      // eight-bit mode, so no byte outside UTF-8 is passed on raw.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
  return out;
}

}  // namespace vesk::support
