#include "support/control_pictures.hpp"

#include "support/utf8.hpp"

namespace vesk::support {
namespace {

// Bytes a character starting with `lead` takes; 0 when no character can.
std::size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// How much of `text` ends on a whole character: all of it, unless its last
// bytes are the well-formed start of one that is still to come.
std::size_t whole_length(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const std::size_t at = text.size() - back;
    const auto byte = static_cast<unsigned char>(text[at]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const bool unfinished = expected_length(byte) > back && utf8::invalid_run_length(text, at) == back;
    return unfinished ? at : text.size();
  }
  return text.size();
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::for_each_character(
      text,
      [&out](char32_t cp, std::string_view bytes) {
        if (is_control_character(cp) && cp != '\n' && cp != '\t') {
          utf8::append(out, control_picture(cp));
        } else {
          out.append(bytes);
        }
      },
      // A lone byte of 0x80..0x9F is itself a C1 control to a terminal in
      // eight-bit mode, so no ill-formed byte is passed on.
      [&out](std::string_view) { utf8::append(out, 0xFFFD); });
  return out;
}

std::string TerminalText::feed(std::string_view piece) {
  held_.append(piece);
  const std::size_t whole = whole_length(held_);
  std::string out = terminal_text(std::string_view(held_).substr(0, whole));
  held_.erase(0, whole);
  return out;
}

std::string TerminalText::finish() {
  std::string out = terminal_text(held_);
  held_.clear();
  return out;
}

}  // namespace vesk::support
