#include "paths/text_escape.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "support/utf8.hpp"

namespace vesk::paths::detail {

namespace {

// Characters that would be invisible or would rearrange the text around them
// in a terminal: controls, format characters, line and paragraph separators,
// and the noncharacters at the end of the basic plane.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F)) {
    return false;
  }
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return support::utf8::is_valid(bytes); }

std::string quote(std::string_view bytes, bool escape_single_quote) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Each bad byte is shown on its own, so how a bad run is split up does
    // not matter here.
    const auto decoded = support::utf8::decode_at(bytes, pos);
    if (!decoded) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[pos]));
      ++pos;
      continue;
    }
    const char32_t cp = decoded->code_point;
    const std::size_t len = decoded->length;
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\'': out += escape_single_quote ? "\\'" : "'"; break;
      default:
        if (is_printable(cp)) {
          out.append(bytes.substr(pos, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

}  // namespace vesk::paths::detail
